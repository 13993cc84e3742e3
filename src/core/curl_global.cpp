/*
 * Runs curl_global_init with default flags exactly once per process, via std::call_once.
 */
#include "core/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace tessaryn {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tessaryn
