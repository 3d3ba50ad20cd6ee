# The live runner: settings, records, the run supervisor, the job worker,
# the worker child and the runner's HTTP application. None of these link the
# context service's upper layers; the launcher links both services.
brevane_module(runner_config runner_service/config DEPS serve_foundation brevane_runtime brevane_text)
brevane_module(runner_protocol runner_service/protocol DEPS brevane_net_wire)
brevane_module(runner_supervisor runner_service/supervisor DEPS brevane_text nlohmann_json::nlohmann_json)
brevane_module(runner_worker runner_service/worker DEPS brevane_process brevane_runtime brevane_text)
brevane_module(runner_app runner_service/app
  DEPS runner_config runner_protocol runner_supervisor runner_worker brevane_net serve_foundation brevane_text)
