#include "extract/mappers.h"
#include "lib/dispatch.h"

namespace orlenta {

std::string animals_sql(bool include_photos) {
    return include_photos ? "SELECT ANI_ID, PHOTO FROM ANIMALS" : "SELECT ANI_ID FROM ANIMALS";
}
Result<MappedRow> map_animal(const DbRow&, bool, const std::filesystem::path&) {
    return fail(std::string(NOT_IN_THIS_VERSION));
}

}  // namespace orlenta
