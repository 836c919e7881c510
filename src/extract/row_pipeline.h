#pragma once
// Fetching and handling rows at the same time. Most of a fetch is waiting for the server (a text
// BLOB costs round trips), so the rows already fetched are mapped and written meanwhile.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "extract/fbclient.h"
#include "util/result.h"

namespace orlenta {

using RowConsumer = std::function<Status(const DbRow&)>;

// Runs the query and gives every row to `consume`, in fetch order, on a thread of its own, while
// the calling thread, the only one that uses the connection, fetches the next rows. The outcome
// is as if each row were consumed before the next was fetched: the first failure of `consume`
// ends it; a failed fetch or query is reported after every row before it was consumed; an
// exception from either side is thrown again here once both have stopped. No more than a few
// hundred rows (and a few MiB of their values) wait between the two.
Status consume_rows(DbConnection& conn, std::string_view sql, std::span<const std::string> params,
                    const RowConsumer& consume);

}  // namespace orlenta
