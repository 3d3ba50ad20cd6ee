/*
 * Carries a confinement plan through JSON and adapts a base plan to one run. to_json and from_json
 * must agree on every key, since reading treats a missing one as an error. plan_for_run copies the
 * base, so one base can serve many runs.
 */
#include "runner_service/confinement/plan.h"

#include "runner_service/confinement/run_user.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace runner_service::confinement {

using nlohmann::ordered_json;

namespace {

// One table serves both directions, so a new bound needs only its row here to be written and read
// back.
constexpr std::pair<DiskBound, const char*> DISK_BOUND_NAMES[] = {
    {DiskBound::tmpfs, "tmpfs"}, {DiskBound::user_namespace, "user_namespace"}, {DiskBound::watch, "watch"}};

DiskBound disk_bound_named(const std::string& name) {
  for (const auto& [bound, text] : DISK_BOUND_NAMES) {
    if (name == text) return bound;
  }
  // Not a JSON exception, so it passes the catch in from_json unchanged.
  throw std::invalid_argument("invalid confinement plan: unknown disk bound '" + name + "'");
}

}  // namespace

const char* disk_bound_name(DiskBound bound) {
  for (const auto& [known, text] : DISK_BOUND_NAMES) {
    if (known == bound) return text;
  }
  return "watch";
}

ordered_json ConfinementPlan::to_json() const {
  // Absent ids are written as null instead of being left out, because from_json looks both keys up
  // with at().
  return {{"layers",
           {{"seccomp", layers.seccomp},
            {"landlock", layers.landlock},
            {"rlimits", layers.rlimits},
            {"no_new_privs", layers.no_new_privs},
            {"user", layers.user}}},
          {"memory_mb", memory_mb},
          {"cpu_seconds", cpu_seconds},
          {"read_paths", read_paths},
          {"write_dir", write_dir},
          {"disk_mb", disk_mb},
          {"disk", disk_bound_name(disk)},
          {"uid", uid ? ordered_json(*uid) : ordered_json()},
          {"gid", gid ? ordered_json(*gid) : ordered_json()}};
}

ConfinementPlan ConfinementPlan::from_json(const ordered_json& record) {
  if (!record.is_object()) throw std::invalid_argument("the confinement plan is not an object");
  try {
    ConfinementPlan plan;
    const ordered_json& layers = record.at("layers");
    // Filled by position, in the order of the fields of Layers.
    plan.layers = {layers.at("seccomp").get<bool>(), layers.at("landlock").get<bool>(),
                   layers.at("rlimits").get<bool>(), layers.at("no_new_privs").get<bool>(),
                   layers.at("user").get<bool>()};
    plan.memory_mb = record.at("memory_mb").get<std::int64_t>();
    plan.cpu_seconds = record.at("cpu_seconds").get<std::int64_t>();
    plan.read_paths = record.at("read_paths").get<std::vector<std::string>>();
    plan.write_dir = record.at("write_dir").get<std::string>();
    plan.disk_mb = record.at("disk_mb").get<std::int64_t>();
    plan.disk = disk_bound_named(record.at("disk").get<std::string>());
    // at() proves the key exists before the const operator[] uses it, which is undefined for a
    // missing key.
    if (!record.at("uid").is_null()) plan.uid = record["uid"].get<std::uint32_t>();
    if (!record.at("gid").is_null()) plan.gid = record["gid"].get<std::uint32_t>();
    return plan;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("invalid confinement plan: ") + e.what());
  }
}

ConfinementPlan plan_for_run(const ConfinementPlan& base, std::int64_t timeout_s) {
  // A RunUsers made for one call keeps no process descriptors for the next; callers with many runs
  // can pass their own to the other overload.
  RunUsers users;
  return plan_for_run(base, timeout_s, users);
}

ConfinementPlan plan_for_run(const ConfinementPlan& base, std::int64_t timeout_s, RunUsers& users) {
  ConfinementPlan plan = base;
  // A timeout of 20 gives 22 and one of 0 or less gives 3, so the result does not become 0, which
  // would mean no CPU limit.
  plan.cpu_seconds = std::max<std::int64_t>(1, timeout_s) + CPU_GRACE_S;
  // The same test as in confine, so a root child finds the ids that drop_user demands.
  if (plan.layers.user && ::geteuid() == 0) {
    const auto id = users.free_run_id();
    if (!id) throw ConfinementError("cannot confine the worker (user): every run user is taken");
    // One number can serve as both, because the search compares it with the uids and gids of
    // running processes and with user and group accounts.
    plan.uid = plan.gid = *id;
  }
  return plan;
}

}  // namespace runner_service::confinement
