/*
 * Turns queue messages into work on the thread inside run(): a timer message starts a probe
 * worker, its result comes back as a probe_done message, and menu ids become service or desktop
 * actions. The worker hands over its result under lock_, while supervisor_mutex_ separately
 * serialises supervisor calls, so a slow service action does not hold up the exchange of results.
 * closing_ is set before the services are stopped, which keeps a late probe from starting them
 * again.
 */
#include "brevane/tray/tray.h"

#include "brevane/tray/actions.h"
#include "brevane/tray/menu.h"

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;

}  // namespace

// root_ and options_ are declared before supervisor_ in the class, so they are initialised by the
// time it reads them; keep that field order.
Tray::Tray(std::filesystem::path root, TrayShell& shell, TrayOptions options)
    : root_(std::move(root)), shell_(shell), options_(std::move(options)), supervisor_(root_, options_.config) {}

Tray::~Tray() {
  if (worker_.joinable()) worker_.join();
}

int Tray::run() {
  shell_.connect(queue_);
  shell_.show_icon(make_status_icon(orch::WARN), orch::WARN, STARTING_TIP);
  queue_.set_timer(options_.probe_interval);
  kick_probe();
  int code = 0;
  try {
    code = queue_.run([this](const Message& message) { handle(message); });
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
  return code;
}

// The end of every run: no probe left, services stopped, icon gone.
void Tray::shut_down() {
  // Set before the join, so a worker that has not reached its tick skips it.
  closing_ = true;
  if (worker_.joinable()) worker_.join();
  stop_services_and_icon();
  shell_.disconnect();
}

void Tray::stop_services_and_icon() {
  try {
    with_supervisor([](TraySupervisor& s) { s.stop_all(); });
  } catch (const std::exception& e) {
    shell_.report_failure("Exit", e.what());
  }
  shell_.remove_icon();
}

void Tray::handle(const Message& message) {
  switch (message.kind) {
    case Message::Kind::timer:
      return kick_probe();
    case Message::Kind::probe_done:
      return apply_latest();
    case Message::Kind::command:
      return on_command(message.id);
    case Message::Kind::open_dashboard:
      return on_command(MENU_DASHBOARD);
    case Message::Kind::close:
      return exit_tray();
  }
}

void Tray::on_command(int id) {
  try {
    switch (id) {
      case MENU_DASHBOARD: return open_dashboard(root_);
      case MENU_LOGS: return open_logs(root_);
      case MENU_RESTART: return with_supervisor([](TraySupervisor& s) { s.restart_all(); });
      case MENU_START: return with_supervisor([](TraySupervisor& s) { s.start(); });
      case MENU_EMBED: return start_embed(root_);
      case MENU_STOP: return with_supervisor([](TraySupervisor& s) { s.stop_all(); });
      case MENU_REFRESH: return kick_probe();
      case MENU_EXIT: return exit_tray();
      default: return;
    }
  } catch (const std::exception& e) {
    shell_.report_failure(menu_label(id), e.what());
  }
}

void Tray::exit_tray() {
  // The worker is not joined here: a tick under way holds supervisor_mutex_, so stop_all waits for
  // it, and a later tick sees the flag.
  closing_ = true;
  stop_services_and_icon();
  queue_.quit(0);
}

void Tray::kick_probe() {
  {
    std::lock_guard lock(lock_);
    // A request during a running cycle is dropped, not queued.
    if (probing_) return;
    probing_ = true;
  }
  // Assigning to a thread that is still joinable would end the process through std::terminate.
  if (worker_.joinable()) worker_.join();  // the previous worker has finished its cycle
  worker_ = std::thread([this] { probe_once(); });
}

// One probe cycle on the worker: the supervisor's step, then the probes;
// any failure makes the result empty.
void Tray::probe_once() {
  std::vector<ComponentStatus> result;
  std::string failure;
  try {
    {
      std::lock_guard lock(supervisor_mutex_);
      if (!closing_) result.push_back(supervisor_.tick());
    }
    if (!result.empty()) {
      const auto components = probe_components(root_);
      result.insert(result.end(), components.begin(), components.end());
    }
  } catch (const std::exception& e) {
    result.clear();
    failure = e.what();
  }
  {
    std::lock_guard lock(lock_);
    latest_ = std::move(result);
    probe_failure_ = std::move(failure);
    probing_ = false;
  }
  // Posted after the result is stored, so the handler finds it.
  queue_.post({Message::Kind::probe_done});
}

void Tray::apply_latest() {
  std::vector<ComponentStatus> latest;
  std::string failure;
  {
    std::lock_guard lock(lock_);
    latest = latest_;
    // Taken out rather than copied, so one failure is reported once.
    failure = std::exchange(probe_failure_, {});
  }
  if (!failure.empty()) shell_.report_failure(SUPERVISOR_NAME, failure);
  // Empty after a failure or while closing: the previous icon stays.
  if (latest.empty()) return;
  const std::string overall = orch::aggregate(latest);
  shell_.show_icon(make_status_icon(overall), overall, tray_tooltip(latest));
}

}  // namespace brevane::tray
