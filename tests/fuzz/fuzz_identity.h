// The server identity the fuzz harnesses answer pairing requests with.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

inline nlohmann::json fuzzIdentity(const std::string& authToken) {
  return {{"authToken", authToken},
          {"certificateFingerprint", "3F2A9C0B7D14E6A85B9F01C2D3E4F5A6B7C8D9E0"},
          {"certificateSerialNumber", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"},
          {"serverFingerprint", "5C-1D-8E-3A"},
          {"mandantId", "1"},
          {"mandantName", "Qv-Standard"},
          {"mandantDatabase", "quorvane"}};
}
