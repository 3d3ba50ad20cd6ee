/*
 * Runs the status window: a Tk interpreter driven from C++, whose table shows the results of
 * component probes. run() registers C++ functions as Tcl commands, evaluates LAYOUT and enters the
 * Tk loop. On one timer poll() starts a probe on a thread of its own, which leaves its result in a
 * ResultQueue; on a shorter one drain() takes results out and shows them. The interpreter belongs
 * to the window's thread, so probe threads touch just the queue and their done flag.
 */
#include "brevane/tray/dashboard.h"

#include "brevane/runtime/shared_library.h"
#include "brevane/text/join.h"
#include "brevane/tray/actions.h"
#include "brevane/tray/presentation.h"
#include "brevane/tray/text_wrap.h"

// Tcl and Tk are loaded when the window opens; their calls go through the
// stub tables the libraries hand to the interpreter.
#define USE_TCL_STUBS
#define USE_TK_STUBS
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;
namespace runtime = brevane::runtime;

// Asked of both stub tables, so Tcl and Tk have to match the same version.
constexpr const char* TCL_VERSION_NEEDED = "8.6";
constexpr int POLL_MS = 5000;
// Much shorter than POLL_MS, so a result is picked up soon after it arrives: 5000 / 250 gives 20
// drains per poll.
constexpr int DRAIN_MS = 250;
// The table's font, the room a cell keeps beside its text and above and
// below a row's lines.
constexpr const char* TREE_FONT = "TkDefaultFont";
// Taken off the column width before wrapping: a 380 pixel column leaves 360 for text.
constexpr int DETAIL_PADDING_PX = 20;
constexpr int ROW_PADDING_PX = 6;

// A probe's statuses, or the text of the error it raised.
using ProbeItem = std::variant<std::vector<ComponentStatus>, std::string>;

// Carries results from the probe threads to the window's thread. take() does not wait for an item:
// an empty queue gives nullopt, so the event loop can look in on a timer.
class ResultQueue {
 public:
  void put(ProbeItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::optional<ProbeItem> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    ProbeItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<ProbeItem> items_;
};

// The window's layout; the colours and the command names come from C++.
constexpr const char* LAYOUT = R"TCL(
wm title . "BREVANE \u2014 status"
wm geometry . 680x300
wm minsize . 520 240
set ::brevane_summary "probing\u2026"
ttk::frame .header -padding {10 8 10 4}
pack .header -fill x
label .header.title -text "BREVANE component status" -font {{Segoe UI} 11 bold}
pack .header.title -side left
label .header.summary -textvariable ::brevane_summary -font {{Segoe UI} 10 bold}
pack .header.summary -side right
ttk::frame .buttons -padding {10 4 10 10}
pack .buttons -side bottom -fill x
ttk::frame .table
pack .table -fill both -expand 1 -padx 10 -pady {4 6}
ttk::treeview .tree -columns {status detail} -show {tree headings} -height 8 -yscrollcommand {.scroll set}
ttk::scrollbar .scroll -orient vertical -command {.tree yview}
.tree heading #0 -text Component
.tree heading status -text Status
.tree heading detail -text Detail
.tree column #0 -width 200 -anchor w -stretch 0
.tree column status -width 70 -anchor center -stretch 0
.tree column detail -width 380 -anchor w -stretch 1
pack .scroll -in .table -side right -fill y
pack .tree -in .table -side left -fill both -expand 1
bind .tree <Configure> brevane_rewrap
ttk::button .buttons.refresh -text Refresh -command brevane_refresh
pack .buttons.refresh -side left
ttk::button .buttons.restart -text "Restart all" -command {brevane_action restart}
pack .buttons.restart -side left -padx 4
ttk::button .buttons.start -text "Start services" -command {brevane_action start}
pack .buttons.start -side left
ttk::button .buttons.embed -text "Start embed" -command {brevane_action embed}
pack .buttons.embed -side left -padx 4
ttk::button .buttons.stop -text "Stop services" -command {brevane_action stop}
pack .buttons.stop -side left
ttk::button .buttons.logs -text "Open logs" -command {brevane_action logs}
pack .buttons.logs -side left -padx 4
ttk::button .buttons.close -text Close -command {destroy .}
pack .buttons.close -side right
wm protocol . WM_DELETE_WINDOW brevane_close_box
)TCL";

// The calls made before the stub tables are there, looked up by name.
struct TkLibraries {
  // Both libraries are declared ahead of the pointers, whose initialisers look functions up in
  // them.
  runtime::SharedLibrary tcl{"libtcl8.6.so"};
  runtime::SharedLibrary tk{"libtk8.6.so"};
  void (*find_executable)(const char*) = tcl.function<void(const char*)>("Tcl_FindExecutable");
  Tcl_Interp* (*create_interp)() = tcl.function<Tcl_Interp*()>("Tcl_CreateInterp");
  int (*tk_init)(Tcl_Interp*) = tk.function<int(Tcl_Interp*)>("Tk_Init");
};

const TkLibraries& tk_libraries() {
  // If loading throws, the static stays uninitialised, and the next call tries again.
  static const TkLibraries loaded = [] {
    try {
      return TkLibraries();
    } catch (const runtime::LibraryError& e) {
      throw std::runtime_error(std::string("cannot start the status window: ") + e.what());
    }
  }();
  return loaded;
}

// A fresh interpreter with Tcl's and Tk's stub tables in place.
Tcl_Interp* create_tk_interpreter() {
  const TkLibraries& libraries = tk_libraries();
  // Tcl expects this call before the first interpreter is created.
  libraries.find_executable(nullptr);
  Tcl_Interp* interp = libraries.create_interp();
  // Only a library that is not Tcl 8.6 fails here (the interpreter is left:
  // deleting it takes the table).
  if (Tcl_InitStubs(interp, TCL_VERSION_NEEDED, 0) == nullptr) {
    throw std::runtime_error("cannot start the status window: libtcl8.6.so is not Tcl 8.6");
  }
  // The order counts: Tk needs an initialised Tcl, and its stub table is available only once
  // Tk_Init has run in this interpreter.
  if (Tcl_Init(interp) != TCL_OK || libraries.tk_init(interp) != TCL_OK ||
      Tk_InitStubs(interp, TCL_VERSION_NEEDED, 0) == nullptr) {
    // The result text belongs to the interpreter, so it is copied before the deletion.
    const std::string reason = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    throw std::runtime_error("cannot start the status window: " + reason);
  }
  return interp;
}

class Dashboard {
 public:
  explicit Dashboard(std::filesystem::path root) : root_(std::move(root)), interp_(create_tk_interpreter()) {}
  ~Dashboard() {
    // Destroying a thread that is still joinable would terminate the program, so closing waits for
    // probes still under way.
    for (auto& worker : workers_) worker.thread.join();
    // Done in the destructor's body, while commands_ still holds the functions the Tcl commands
    // point to.
    Tcl_DeleteInterp(interp_);
  }

  int run() {
    command("brevane_refresh", [this](const std::vector<std::string>&) { refresh(); });
    command("brevane_action", [this](const std::vector<std::string>& args) { action(args.at(1)); });
    command("brevane_close_box", [this](const std::vector<std::string>&) { close_box(); });
    command("brevane_poll", [this](const std::vector<std::string>&) { poll(); });
    command("brevane_drain", [this](const std::vector<std::string>&) { drain(); });
    command("brevane_rewrap", [this](const std::vector<std::string>&) { show_rows(); });
    check(Tcl_Eval(interp_, LAYOUT));
    // Each row is tagged with its status, and the tag gives it its colour. The tags need .tree,
    // which LAYOUT has just made.
    for (const char* status : {orch::OK, orch::WARN, orch::DOWN}) {
      eval({".tree", "tag", "configure", status, "-foreground", status_color(status)});
    }
    // Called directly the first time; after that each of the two re-arms its own timer. An
    // exception in these first calls leaves run() instead of becoming a Tcl error.
    poll();
    drain();
    // Returns once the main window has been destroyed.
    Tk_MainLoop();
    return 0;
  }

 private:
  using Command = std::function<void(const std::vector<std::string>&)>;

  // Tcl's entry into the C++ commands; data is the Command that command() stored. An exception
  // must not cross Tcl's C frames, so it becomes an error result with the same message, which Tk
  // reports as a background error when the command came from a button or a timer.
  static int call(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    std::vector<std::string> args;
    // args[0] is the command's own name, so its first argument is args[1].
    for (int i = 0; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
    try {
      (*static_cast<Command*>(data))(args);
      return TCL_OK;
    } catch (const std::exception& e) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
      return TCL_ERROR;
    }
  }

  void command(const std::string& name, Command body) {
    // Tcl keeps only the raw pointer, so the function has to stay in commands_ for as long as the
    // interpreter lives.
    auto& stored = commands_[name] = std::make_unique<Command>(std::move(body));
    Tcl_CreateObjCommand(interp_, name.c_str(), &Dashboard::call, stored.get(), nullptr);
  }

  void check(int code) {
    // Must directly follow the call it checks, because the next Tcl command overwrites the result.
    if (code != TCL_OK) throw std::runtime_error(Tcl_GetStringResult(interp_));
  }

  // One Tcl command from separate words, so no text is ever parsed as script.
  void eval(const std::vector<std::string>& words) {
    std::vector<Tcl_Obj*> objs;
    for (const auto& w : words) objs.push_back(Tcl_NewStringObj(w.c_str(), static_cast<int>(w.size())));
    // New objects start with a count of zero; holding a reference keeps them alive through the
    // evaluation.
    for (auto* o : objs) Tcl_IncrRefCount(o);
    const int code = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
    // Released before check, which may throw.
    for (auto* o : objs) Tcl_DecrRefCount(o);
    check(code);
  }

  // Builds a properly quoted Tcl list, so that a text with spaces, braces or line breaks stays one
  // element when ttk splits -values or -tags.
  static std::string list(const std::vector<std::string>& items) {
    Tcl_Obj* obj = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(obj);
    for (const auto& i : items) Tcl_ListObjAppendElement(nullptr, obj, Tcl_NewStringObj(i.c_str(), -1));
    std::string text = Tcl_GetString(obj);
    Tcl_DecrRefCount(obj);
    return text;
  }

  // A probe thread and whether it has finished.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Starts one probe without waiting for it, so the window stays responsive. A probe that takes
  // longer than POLL_MS overlaps the next one, which is why several workers can exist.
  void poll() {
    if (stopped_) return;
    // Joins only workers whose flag is set, so the join hardly waits.
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread gets copies of the queue pointer, the folder and the flag, and no pointer to the
    // window.
    workers_.push_back({std::thread([queue = queue_, root = root_, done] {
                          try {
                            queue->put(probe_components(root));
                          } catch (const std::exception& e) {
                            // An exception leaving the thread would end the process, so its text
                            // travels as the result.
                            queue->put(std::string(e.what()));
                          }
                          *done = true;
                        }),
                        done});
    // "after" fires once, so each run has to schedule the next.
    eval({"after", std::to_string(POLL_MS), "brevane_poll"});
  }

  // Takes at most one result per tick, on the window's thread, where the widgets may be changed.
  void drain() {
    if (auto item = queue_->take()) {
      if (auto* statuses = std::get_if<std::vector<ComponentStatus>>(&*item)) {
        render(*statuses);
      } else {
        set_summary("probe error: " + std::get<std::string>(*item));
      }
    }
    eval({"after", std::to_string(DRAIN_MS), "brevane_drain"});
  }

  // The result of a Tcl command as an integer.
  int integer_of(const std::vector<std::string>& words) {
    eval(words);
    // Text that is not a number counts as 0.
    return std::atoi(Tcl_GetStringResult(interp_));
  }

  // The rows, each detail wrapped to the detail column's width and every
  // row as tall as the most lines one of them needs: a cell never cuts its
  // text. Run again when the table changes size.
  void show_rows() {
    const int width = integer_of({".tree", "column", "detail", "-width"}) - DETAIL_PADDING_PX;
    const Measure measure = [this](const std::string& text) { return integer_of({"font", "measure", TREE_FONT, text}); };
    std::size_t lines = 1;
    // The old rows go first, because their ids are used again below. This is a constant script, as
    // it needs Tcl's bracket substitution.
    check(Tcl_Eval(interp_, ".tree delete [.tree children {}]"));
    for (const auto& s : rows_) {
      const auto wrapped = wrap_to_width(s.detail, width, measure);
      lines = std::max(lines, wrapped.size());
      // The key serves as the row's id, which Tk requires to be unique, so no two statuses may
      // share one.
      eval({".tree", "insert", "", "end", "-id", s.key, "-text", s.name, "-values",
            list({status_label(s.status), text::join(wrapped, "\n")}), "-tags", list({s.status})});
    }
    // Treeview rows share one height, so the tallest sets it: 3 lines of 15 pixels give 3 * 15 + 6
    // = 51.
    const int line_px = integer_of({"font", "metrics", TREE_FONT, "-linespace"});
    eval({"ttk::style", "configure", "Treeview", "-rowheight",
          std::to_string(static_cast<int>(lines) * line_px + ROW_PADDING_PX)});
  }

  void render(const std::vector<ComponentStatus>& statuses) {
    // Kept so that a resize can wrap the same rows again without a new probe.
    rows_ = statuses;
    show_rows();
    const std::string overall = orch::aggregate(statuses);
    eval({".header.summary", "configure", "-fg", status_color(overall)});
    // With 3 of 4 components up, the text starts "3/4 up" and ends with the overall label in
    // parentheses.
    set_summary(std::to_string(up_count(statuses)) + "/" + std::to_string(statuses.size()) + " up  (" +
                status_label(overall) + ")");
  }

  // The summary label is tied to this variable through -textvariable and redraws itself.
  void set_summary(const std::string& text) { Tcl_SetVar(interp_, "::brevane_summary", text.c_str(), TCL_GLOBAL_ONLY); }

  // The result takes the same way as a poll's and is shown by a later drain. A probe that throws
  // reaches Tk as this command's error.
  void refresh() { queue_->put(probe_components(root_)); }

  // The names are those LAYOUT passes to brevane_action; another name does nothing. Failures throw
  // and are turned into Tcl errors by call.
  void action(const std::string& name) {
    if (name == "restart") return restart_services(root_);
    if (name == "start") return start_services(root_);
    if (name == "embed") return start_embed(root_);
    if (name == "stop") return stop_services(root_);
    if (name == "logs") return open_logs(root_);
  }

  void close_box() {
    // Set before the window goes, so a poll that still fires starts no further probe.
    stopped_ = true;
    eval({"destroy", "."});
  }

  std::filesystem::path root_;
  Tcl_Interp* interp_;
  // Shared with the probe threads, each of which holds its own reference.
  std::shared_ptr<ResultQueue> queue_ = std::make_shared<ResultQueue>();
  std::map<std::string, std::unique_ptr<Command>> commands_;
  std::vector<Worker> workers_;
  std::vector<ComponentStatus> rows_;  // what the table shows
  // Used on the window's thread alone, so it needs no lock.
  bool stopped_ = false;
};

}  // namespace

// Blocks until the window is closed and the probes still running have been joined.
int run_dashboard(const std::filesystem::path& root) {
  Dashboard dashboard(root);
  return dashboard.run();
}

}  // namespace brevane::tray
