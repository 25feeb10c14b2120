// Writing replies and reading query parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"

namespace pos {

// Each send does nothing once the request has been answered. A Response
// without a connection records status and body but writes nothing.
void sendJson(Response& response, int status, const nlohmann::json& body);
// Appends the compact JSON text sendJson sends for value (bad UTF-8 becomes U+FFFD).
void appendJsonText(std::string& out, const nlohmann::json& value);
// The same reply for a body that is already JSON text.
void sendJsonText(Response& response, int status, std::string body);
// Without a type (empty) the reply has no Content-Type line.
void sendBytes(Response& response, int status, const std::vector<uint8_t>& bytes,
               const std::string& contentType);
const char* statusText(int status);

// The decoded value of the first "name=" in the raw query, or def when absent.
std::string queryParam(const Request& request, const std::string& name, const std::string& def);

}  // namespace pos
