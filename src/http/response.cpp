/*
 * Builds each HTTP reply as a head and a body and hands both to tlsWriteReply in a single call,
 * which encrypts and queues them. JSON values are serialised first and then take the same path as
 * ready JSON text; raw bytes have a path of their own. The sent flag in Response lets only the
 * first send through. The head reads closesConnection, so that must be set before sending. Query
 * values are decoded on request from the raw query text.
 */
#include "http/response.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "http/connection.h"

namespace pos {

namespace {

// Writes no terminating zero, so the returned length must travel with the buffer: 404 gives 3.
template <typename Number>
size_t decimal(char* out, size_t room, Number value) {
  return static_cast<size_t>(std::to_chars(out, out + room, value).ptr - out);
}

// A reply head, built in one buffer: the status line, the Content-Type line when there is a
// type, Content-Length and Connection.
std::string replyHead(const Response& response, int status, const char* contentType,
                      size_t contentTypeLength, size_t length) {
  // Room for a 32-bit int with its sign (11 characters) and a 64-bit size (20 digits).
  char statusDigits[16];
  char lengthDigits[24];
  size_t statusLength = decimal(statusDigits, sizeof statusDigits, status);
  size_t lengthLength = decimal(lengthDigits, sizeof lengthDigits, length);
  const char* reason = statusText(status);
  // The leading line break ends the Content-Length line; the empty line at the end closes the
  // head.
  const char* end = response.closesConnection ? "\r\nConnection: close\r\n\r\n"
                                              : "\r\nConnection: keep-alive\r\n\r\n";
  std::string head;
  head.reserve(96 + contentTypeLength);
  head.append("HTTP/1.1 ").append(statusDigits, statusLength).append(" ");
  head.append(reason).append("\r\n");
  if (contentType) {
    head.append("Content-Type: ").append(contentType, contentTypeLength).append("\r\n");
  }
  head.append("Content-Length: ").append(lengthDigits, lengthLength);
  head.append(end);
  return head;
}

const char kJsonType[] = "application/json; charset=utf-8";

}  // namespace

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

namespace {

// Text that is not valid UTF-8 (an ERP record, say) is sent with U+FFFD in place of each bad
// sequence: a reply that could never be serialised would block the client for good.
std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void appendJsonText(std::string& out, const nlohmann::json& value) { out += jsonText(value); }

void sendJson(Response& response, int status, const nlohmann::json& body) {
  // Checked here as well as in sendJsonText, to spare serialising a body that would be dropped.
  if (response.sent) return;
  sendJsonText(response, status, jsonText(body));
}

void sendJsonText(Response& response, int status, std::string body) {
  if (response.sent) return;
  response.status = status;
  // Moved before the head is built, as Content-Length is taken from the stored body.
  response.body = std::move(body);
  std::string head =
      replyHead(response, status, kJsonType, sizeof(kJsonType) - 1, response.body.size());
  tlsWriteReply(response.conn, head, response.body.data(), response.body.size());
  response.sent = true;
}

void sendBytes(Response& response, int status, const std::vector<uint8_t>& bytes,
               const std::string& contentType) {
  if (response.sent) return;
  response.status = status;
  const char* type = contentType.empty() ? nullptr : contentType.data();
  std::string head = replyHead(response, status, type, contentType.size(), bytes.size());
  tlsWriteReply(response.conn, head, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  response.sent = true;
}

std::string queryParam(const Request& request, const std::string& name, const std::string& def) {
  const std::string key = name + "=";
  size_t at = request.query.find(key);
  if (at == std::string::npos) return def;
  size_t start = at + key.size();
  size_t end = request.query.find('&', start);
  std::string raw = request.query.substr(start, end == std::string::npos ? end : end - start);

  // Decoding follows the cut at "&", so an encoded %26 stays part of the value.
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Needs two characters after the "%": "%41" becomes "A", while a trailing "%4" is copied as it
    // stands.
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

}  // namespace pos
