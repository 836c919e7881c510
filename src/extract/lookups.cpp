#include "extract/mappers.h"
#include "lib/dispatch.h"

namespace orlenta {

Result<std::uint64_t> extract_lookups(DbConnection&, OutputFile&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
