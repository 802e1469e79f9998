#pragma once

#include <string>
#include <string_view>

namespace quillet {

// What is shown of an API key, by the client and in the service's key previews alike: the first
// and last four characters, or eight asterisks for keys of eight characters or fewer.
std::string mask_api_key(std::string_view key);

}  // namespace quillet
