/*
 * Turns parsed command-line arguments into settings, hands them to the configuration,
 * orchestration, client or promotion code, and writes the result as text or, for some commands,
 * JSON. Most handlers get their settings through overrides_of; configure saves the given options
 * instead, and config calls Config::load. Status depends on a fixed order: discovery check,
 * address resolution, probes, then the installation lookup, which reads the probe results. Nothing
 * is kept between calls. Results go to io.out, and side notices go to io.err so that they do not
 * mix with output a script may parse.
 */
#include "brevane/cli/service_commands.h"

#include "brevane/client/client.h"
#include "brevane/client/error.h"
#include "brevane/config/resolve.h"
#include "brevane/config/secrets.h"
#include "brevane/install/zuraza_install.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/discovery_check.h"
#include "brevane/orchestration/probe.h"
#include "brevane/text/files.h"
#include "brevane/text/join.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "brevane/text/unicode.h"
#include "scripts/promote_runs/promote_runs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

namespace brevane::cli {
namespace {

namespace orchestration = brevane::orchestration;
using brevane::config::Config;

// Colour only for a terminal, and only when neither --no-color nor NO_COLOR
// (set and not empty) asks for none.
bool colour_wanted(const ParsedArgs& args) {
  const char* no_color = std::getenv("NO_COLOR");
  if (args.flag("no_color") || (no_color != nullptr && *no_color != '\0')) return false;
  // Output sent to a file or a pipe stays plain, without escape sequences.
  return ::isatty(STDOUT_FILENO) == 1;
}

// Most switches are negative on the command line and positive here, so giving no_wait makes wait
// false. The embedding service is the exception: it must be asked for with with_embed, and
// no_embed wins when both are given.
orchestration::UpOptions up_options(const ParsedArgs& args) {
  return {.app_dir = args.text("app_dir"),
          .backend = args.text("backend").value_or("auto"),
          .embed_hf = args.text("embed_hf"),
          .start_embed = args.flag("with_embed") && !args.flag("no_embed"),
          .start_runner = !args.flag("no_runner"),
          .download_model = !args.flag("no_model_download"),
          .wait = !args.flag("no_wait"),
          .quiet = args.flag("quiet"),
          .color = colour_wanted(args)};
}

// The options of `configure` that were given, by field name in the fields'
// order: texts as strings, integers as numbers, the cache switch as a boolean.
brevane::config::Json given_configure_options(const ParsedArgs& args) {
  brevane::config::Json given = brevane::config::Json::object();
  // A new option of configure must be listed here as well, or its value is never saved.
  for (const char* name : {"hosted_url", "runner_url", "api_key", "runner_token", "admin_token", "retrieval_backend",
                           "embedding_model", "session_id", "timeout_s", "runner_timeout_s", "cache_enabled",
                           "cache_ttl_s", "cache_dir", "app_dir"}) {
    const auto it = args.values.find(name);
    // An option that was not given gets no key at all, which keeps "not given" distinct from a
    // given empty text or false.
    if (it == args.values.end()) continue;
    // The variant holds one type at a time, so at most one of these three tests assigns, and the
    // JSON type follows the parsed type.
    if (const auto* text = std::get_if<std::string>(&it->second)) given[name] = *text;
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) given[name] = *number;
    if (const auto* on = std::get_if<bool>(&it->second)) given[name] = *on;
  }
  return given;
}

// Names a discovery file that cannot be used and, while a running service
// publishes it again, waits for that before the addresses are resolved.
void check_discovery(const ParsedArgs& args, std::ostream& err);

}  // namespace

brevane::config::ResolveOverrides overrides_of(const ParsedArgs& args) {
  // Session, timeout and cache options are not carried over here; configure picks those up itself
  // in given_configure_options.
  return {.hosted_url = args.text("hosted_url"),
          .runner_url = args.text("runner_url"),
          .api_key = args.text("api_key"),
          .runner_token = args.text("runner_token"),
          .admin_token = args.text("admin_token"),
          .retrieval_backend = args.text("retrieval_backend"),
          .embedding_model = args.text("embedding_model"),
          .app_dir = args.text("app_dir")};
}

Config resolved_config(const ParsedArgs& args) {
  return Config::resolve(std::nullopt, overrides_of(args), {});
}

int cmd_configure(const ParsedArgs& args, Streams io) {
  // The store is held in this function because save_given borrows it and the check below still
  // asks it about a damaged file.
  const auto store = brevane::config::open_secret_store(brevane::config::default_config_path());
  const auto saved = Config::save_given(given_configure_options(args), std::nullopt, *store);
  // A store of another kind yields a null pointer here and has nothing to report. The notice goes
  // to io.err, so io.out carries just the path of the saved file.
  if (const auto* file_store = dynamic_cast<const brevane::config::FileSecretStore*>(store.get())) {
    if (const auto& aside = file_store->set_aside()) {
      io.err << "brevane configure: " << aside->damage << "; kept it aside as " << aside->path.string() << std::endl;
    }
  }
  io.out << saved.string() << '\n';
  return 0;
}

int cmd_config(const ParsedArgs& args, Streams io) {
  // Answered before Config::load, so the path can be printed without reading the configuration.
  if (args.text("config_action") == "path") {
    io.out << brevane::config::default_config_path().string() << '\n';
    return 0;
  }
  const Config config = Config::load();
  // Secrets are redacted unless show_secrets is given. The flush puts the JSON ahead of the path
  // line when both streams share a terminal, and the path on io.err leaves io.out as pure JSON.
  io.out << brevane::text::pretty(args.flag("show_secrets") ? config.as_dict() : config.redacted_dict()) << '\n' << std::flush;
  io.err << "path: " << brevane::config::default_config_path().string() << '\n';
  return 0;
}

namespace {

// This resolves the configuration just to find the folder. The result is dropped, because the
// addresses in it may be out of date once the wait is over; cmd_status resolves them again.
void check_discovery(const ParsedArgs& args, std::ostream& err) {
  std::filesystem::path app_dir;
  try {
    app_dir = orchestration::resolve_app_dir(resolved_config(args), args.text("app_dir"));
  } catch (const orchestration::AppDirNotFound&) {
    return;  // no folder, no discovery file
  }
  orchestration::report_discovery_problem(app_dir, err);
}

}  // namespace

// The installation as the running runner uses it (the service's environment
// chose its Bin folder), else as discovery finds it from this process.
nlohmann::ordered_json install_in_use(const brevane::config::Resolved& resolved,
                                      const std::vector<orchestration::ComponentStatus>& statuses) {
  // Every state other than DOWN counts as up, so a runner that answers with problems is still
  // asked. With no runner entry in the list the answer is false.
  const bool runner_up = std::any_of(statuses.begin(), statuses.end(), [](const auto& status) {
    return status.key == "runner" && status.status != orchestration::DOWN;
  });
  if (runner_up) {
    try {
      // With autostart off, asking for the status cannot start a service. The client gets its own
      // copy of the configuration, so a URL it refreshes does not change the caller's.
      brevane::client::Client client(
          {.config = std::make_shared<Config>(resolved.config), .origins = resolved.origins, .autostart = false});
      const auto state = client.admin_state("runner");
      // The contains test must come first, since indexing a const JSON object with a missing key
      // is undefined. An answer that fails any of the three tests falls through to the local
      // lookup below.
      if (state.ok && state.raw.contains("zuraza_install") && state.raw["zuraza_install"].is_object()) {
        return state.raw["zuraza_install"];
      }
    } catch (const brevane::client::BrevaneError&) {
      // A runner that does not tell (an older one, or no admin token here): look from here.
    }
  }
  return brevane::zuraza_install::describe().to_json();
}

int cmd_status(const ParsedArgs& args, Streams io) {
  // Must run before the addresses are resolved, so that a discovery file published again during
  // the wait is the one they are read from.
  check_discovery(args, io.err);
  // Only an address the user gave or the folder's own service published is probed.
  const auto resolved = brevane::config::resolve_with_origins(std::nullopt, overrides_of(args), {});
  const auto urls = orchestration::identified_urls(resolved);
  const auto statuses = orchestration::probe_all({.hosted_url = urls.hosted_url, .runner_url = urls.runner_url});
  // Comes after the probes because their statuses decide whether the runner is asked.
  const nlohmann::ordered_json install = install_in_use(resolved, statuses);
  if (args.flag("json_out")) {
    nlohmann::ordered_json components = nlohmann::ordered_json::array();
    for (const auto& status : statuses) {
      components.push_back({{"key", status.key}, {"name", status.name}, {"status", status.status}, {"detail", status.detail}});
    }
    io.out << brevane::text::pretty(nlohmann::ordered_json{{"status", orchestration::aggregate(statuses)},
                                                           {"components", components},
                                                           {"zuraza_install", install}})
           << '\n';
    // The JSON form also reports the services' state through the exit status, not just in the
    // text.
    return orchestration::exit_code_for(statuses);
  }
  const int code = orchestration::print_status(statuses, io.out, colour_wanted(args));
  // The flag is the text "True", not a JSON boolean, which value() would reject with a type error.
  // A missing key reads as "" and gives MISS.
  const std::string marker = install.value("bin_exists", "") == "True" ? "OK" : "MISS";
  io.out << "\nZURAZA install: [" << marker << "] " << install.value("bin_dir", "") << '\n';
  if (const std::string env = install.value("zuraza_bin_env", ""); !env.empty()) io.out << "  ZURAZA_BIN env: " << env << '\n';
  if (marker == "MISS") io.out << "  Hint: set ZURAZA_BIN to your ZURAZA-3D Bin dir if autodetect missed it.\n";
  return code;
}

std::string tail_text(const std::filesystem::path& path, std::int64_t line_count) {
  std::string text;
  // A file that cannot be read becomes a line of text instead of an exception, so one missing log
  // does not stop cmd_logs from showing the others.
  try {
    text = brevane::text::sanitize_utf8(brevane::text::read_text_file(path));
  } catch (const std::system_error& e) {
    return "(unavailable: " + e.code().message() + ")";
  }
  const auto lines = brevane::text::split_universal_lines(text);
  if (lines.empty()) return "(empty)";
  // Python's lines[-n:]: zero takes every line, a negative count drops lines from the start.
  const auto count = static_cast<std::int64_t>(lines.size());
  // With 100 lines, a count of 80 starts at index 20, 200 is held at 0 and shows everything, and
  // -30 starts at 30. A count of -150 is held at 100, which leaves an empty span and so an empty
  // text. The result stays between 0 and the number of lines, as subspan requires.
  const std::int64_t first = line_count > 0 ? std::max<std::int64_t>(0, count - line_count) : std::min(count, -line_count);
  return brevane::text::join(std::span(lines).subspan(static_cast<std::size_t>(first)), "\n");
}

int cmd_logs(const ParsedArgs& args, Streams io) {
  // Without an application folder there are no logs to show, so AppDirNotFound is left to the
  // caller here, unlike in check_discovery.
  const auto app_dir = orchestration::resolve_app_dir(resolved_config(args), args.text("app_dir"));
  const std::int64_t lines = args.integer("tail").value_or(80);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const char* file : {"combined.out.log", "combined.err.log", "hosted.err.log", "runner.err.log", "embed.err.log",
                           "hosted_events.jsonl", "runner_events.jsonl"}) {
    const auto path = app_dir / ".tmp" / "logs" / file;
    // The tails are collected first and printed afterwards, so both output forms come from the
    // same records. Unreadable logs leave the exit status at 0.
    files.push_back({{"name", file}, {"path", path.string()}, {"tail", tail_text(path, lines)}});
  }
  if (args.flag("json_out")) {
    io.out << brevane::text::pretty(nlohmann::ordered_json{{"files", files}}) << '\n';
    return 0;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    io.out << (i == 0 ? "" : "\n") << "==> " << files[i]["path"].get<std::string>() << '\n'
           << files[i]["tail"].get<std::string>() << '\n';
  }
  return 0;
}

// The exit status is whatever the orchestration call returns; the same holds for down and restart.
int cmd_up(const ParsedArgs& args, Streams io) { return orchestration::up(resolved_config(args), up_options(args), io.out); }

int cmd_down(const ParsedArgs& args, Streams io) {
  return orchestration::down(resolved_config(args), args.text("app_dir"), io.out);
}

// Takes the same options as up, since the services are started again with them.
int cmd_restart(const ParsedArgs& args, Streams io) {
  return orchestration::restart(resolved_config(args), up_options(args), io.out);
}

int cmd_promote_runs(const ParsedArgs& args, Streams io) {
  const auto app_dir = orchestration::resolve_app_dir(resolved_config(args), args.text("app_dir"));
  // An option given as an empty text counts as absent, so it falls back to the default file
  // instead of becoming an empty path.
  auto path_or = [&](const char* option, const std::filesystem::path& fallback) {
    const auto given = args.text(option);
    return given && !given->empty() ? std::filesystem::path(*given) : fallback;
  };
  // These are the same event logs that cmd_logs shows, so by default the promotion reads what the
  // services of this folder wrote.
  const auto logs = app_dir / ".tmp" / "logs";
  const auto summary = scripts::promote_runs::promote_runs(
      {.runner_log = path_or("runner_log", logs / "runner_events.jsonl"),
       .hosted_log = path_or("hosted_log", logs / "hosted_events.jsonl"),
       .validation_file = path_or("validation_file", app_dir / "data" / "graph" / "validation_results.jsonl")});
  if (args.flag("json_out")) {
    io.out << brevane::text::pretty(summary.to_json()) << '\n';
  } else {
    io.out << "promoted=" << summary.promoted << " skipped_existing=" << summary.skipped_existing
           << " runner_passes=" << summary.runner_passes << '\n';
  }
  return 0;
}

}  // namespace brevane::cli
