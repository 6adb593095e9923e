/*
 * Turns a request for the health or metrics page into one answer and hands back the HTTP status it
 * sent, so the caller knows the outcome.
 */
#include "review/health_requests.h"

#include <civetweb.h>

#include <string_view>

#include "review/health_endpoints.h"
#include "review/server_answers.h"

int ServeHealth(mg_connection* conn, const MonitorHealth* monitor, bool metrics) {
  // Checked before the method, so a run without a monitor answers 404 to a POST as well.
  if (monitor == nullptr) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  const std::string_view method(mg_get_request_info(conn)->request_method);
  if (method != "GET" && method != "HEAD") {
    SendText(conn, 405, "text/plain; charset=utf-8", "use GET\n", "Allow: GET, HEAD\r\n");
    return 405;
  }
  const MonitorHealth& health = *monitor;
  const HealthReport report = health.Latest();
  const MonoTime now = health.Now();
  const HealthAnswer answer = metrics ? MetricsAnswer(report, now) : HealthzAnswer(report, now);
  SendText(conn, answer.status, answer.contentType, answer.body);
  return answer.status;
}
