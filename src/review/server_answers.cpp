/*
 * Writes a complete HTTP response to the connection; SendJSON goes through SendText, so both
 * follow the same HEAD and caching rules.
 */
#include "review/server_answers.h"

#include <civetweb.h>

#include <cstring>

void SendText(mg_connection* conn, int status, const std::string& contentType,
              const std::string& body, const std::string& extraHeaders) {
  const mg_request_info* info = mg_get_request_info(conn);
  const bool head =
      info->request_method != nullptr && std::strcmp(info->request_method, "HEAD") == 0;
  // extraHeaders lands directly before the Connection line, so each header in it must end with its
  // own CRLF. Content-Length gives the body's size for HEAD too.
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\n%sConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), contentType.c_str(), body.size(),
            extraHeaders.c_str());
  if (!head) mg_write(conn, body.data(), body.size());
}

int SendJSON(mg_connection* conn, int status, const nlohmann::json& body,
             const std::string& extraHeaders) {
  // Without the replace handler, dump would throw on invalid UTF-8.
  SendText(conn, status, "application/json",
           body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), extraHeaders);
  return status;
}
