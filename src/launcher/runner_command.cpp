#include "launcher/runner_command.h"

#include "brevane/net/server/server.h"
#include "brevane/runtime/arg_parser.h"
#include "brevane/runtime/exit_request.h"
#include "brevane/runtime/process_argv.h"
#include "brevane/text/number.h"
#include "launcher/process_secrets.h"
#include "launcher/run_server.h"
#include "launcher/runner_kinds.h"
#include "runner_service/config/config.h"

namespace launcher::run_server {

RunnerAddress parse_runner_arguments(const std::vector<std::string>& args) {
  brevane::runtime::ArgParser parser(RUNNER_COMMAND);
  RunnerAddress address;
  parser.add_option("--host", address.host);
  parser.add_option("--port", std::to_string(address.port));
  const auto parsed = parser.parse(args);
  address.host = *parsed.value("host");
  const std::string port = *parsed.value("port");
  const auto number = brevane::text::parse_int(port);
  if (!number) parser.error("argument --port: invalid int value: '" + port + "'");
  if (*number < 0 || *number > 65535) parser.error("argument --port: port out of range: " + port);
  address.port = static_cast<std::uint16_t>(*number);
  return address;
}

brevane::portable_entry::ComponentResult runner_main() {
  const auto& argv = brevane::runtime::process_argv();
  const RunnerAddress address =
      parse_runner_arguments(std::vector<std::string>(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end()));
  check_runner_exposure("runner", address.host);
  // Served alone there is no discovery entry to carry a token made here, so
  // runs are guarded by the configured one or the runner does not start.
  const RunnerToken token = runner_token();
  if (token.made) {
    throw brevane::runtime::ExitRequest(1, std::string(RUNNER_COMMAND) +
                                               ": set ZURAZA_RUNNER_TOKEN; the runner served alone publishes no token");
  }
  process_secrets::withdraw_secrets();
  brevane::net::StopSignals stop_signals;
  const brevane::net::ListenSocket socket = brevane::net::ListenSocket::bind_tcp4(address.host, address.port);
  // Nothing is published either for an admin token made here: without a
  // configured one the administrative routes refuse every request.
  const std::string admin_token = runner_service::config::settings().ADMIN_TOKEN.value_or("");
  return serve_runner(address.host, socket, _base_url(address.host, socket.port()), stop_signals, token, admin_token);
}

}  // namespace launcher::run_server
