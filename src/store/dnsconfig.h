// The DNS filter's settings row (dns_config row 1) as the API's switches change it: the
// global safe-search and parental switches and what a blocked name answers with.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace brx::store {

void SetGlobalSafeSearch(Store& st, int64_t on);
void SetGlobalParental(Store& st, int64_t on);
// Blocked names answer with ip, the address the block page is served on.
void AnswerBlocksWithPage(Store& st, const std::string& ip);
// Blocked names answer NXDOMAIN again, when they answered with the block page's address.
void StopAnsweringBlocksWithPage(Store& st);

}  // namespace brx::store
