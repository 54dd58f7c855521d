// The DNS filter's settings row (dns_config row 1) as the API's switches change it: the
// global safe-search and parental switches and what a blocked name answers with.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace brx::store {

void SetGlobalSafeSearch(SqlRunner& db, int64_t on);
void SetGlobalParental(SqlRunner& db, int64_t on);
// Blocked names answer with ip, the address the block page is served on.
void AnswerBlocksWithPage(SqlRunner& db, const std::string& ip);
// Blocked names answer NXDOMAIN again, when they answered with the block page's address.
void StopAnsweringBlocksWithPage(SqlRunner& db);

}  // namespace brx::store
