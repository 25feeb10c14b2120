#include "http/response.h"

#include <cstdlib>

#include "http/connection.h"

namespace {

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
}

// The last header: keep-alive, unless the request asked to close the connection.
const char* headEnd(const Response& response) {
  return response.closesConnection ? "\r\nConnection: close\r\n\r\n"
                                   : "\r\nConnection: keep-alive\r\n\r\n";
}

}  // namespace

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

void sendJson(Response& response, int status, const nlohmann::json& body) {
  if (response.sent) return;
  response.status = status;
  // Text that is not valid UTF-8 (an ERP record, say) is sent with U+FFFD in place of each
  // bad sequence: a reply that could never be serialised would block the client for good.
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string head = statusLine(status) +
                     "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(response.body.size()) + headEnd(response);
  tlsWriteReply(response.conn, head, response.body.data(), response.body.size());
  response.sent = true;
}

void sendBytes(Response& response, int status, const std::vector<uint8_t>& bytes,
               const std::string& contentType) {
  if (response.sent) return;
  response.status = status;
  std::string head = statusLine(status) + "Content-Type: " + contentType +
                     "\r\nContent-Length: " + std::to_string(bytes.size()) + headEnd(response);
  tlsWriteReply(response.conn, head, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  response.sent = true;
}

void sendEmpty(Response& response, int status) {
  if (response.sent) return;
  response.status = status;
  tlsWriteReply(response.conn, statusLine(status) + "Content-Length: 0" + headEnd(response),
                nullptr, 0);
  response.sent = true;
}

std::string queryParam(const Request& request, const std::string& name, const std::string& def) {
  const std::string key = name + "=";
  size_t at = request.query.find(key);
  if (at == std::string::npos) return def;
  size_t start = at + key.size();
  size_t end = request.query.find('&', start);
  std::string raw = request.query.substr(start, end == std::string::npos ? end : end - start);

  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const char digits[3] = {raw[i + 1], raw[i + 2], '\0'};
      value += static_cast<char>(strtol(digits, nullptr, 16) & 0xFF);
      i += 2;
    } else if (raw[i] == '+') {
      value += ' ';
    } else {
      value += raw[i];
    }
  }
  return value;
}
