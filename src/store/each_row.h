// Reading a query row by row, for the loads whose tables can be large.
#pragma once

#include <functional>
#include <string_view>

#include "store/store.h"

namespace brx::store {

// Every row of a query handed to fn as it is read, so no list of them is ever held.
void EachRow(SqlRunner& db, std::string_view sql, const SqlArgs& args, const std::function<void(const SqlRow&)>& fn);

}  // namespace brx::store
