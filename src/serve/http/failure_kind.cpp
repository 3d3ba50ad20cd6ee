#include "serve/http/failure_kind.h"

#include "brevane/process/process_manager.h"
#include "serve/foundation/config.h"
#include "serve/foundation/errors.h"
#include "serve/index/kb_file.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace serve::api {

FailureText describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const serve::config::KnowledgeBaseNotFound& e) {
    return {"FileNotFoundError", e.what()};
  } catch (const serve::kb::KnowledgeBaseFormatError& e) {
    return {"ValueError", e.what()};
  } catch (const brevane::process_manager::TimeoutExpired& e) {
    return {"TimeoutError", e.what()};
  } catch (const std::system_error& e) {
    const bool missing = e.code() == std::errc::no_such_file_or_directory;
    return {missing ? "FileNotFoundError" : "OSError", e.what()};
  } catch (const serve::errors::ApiError& e) {
    return {"ApiError", e.message()};
  } catch (const std::invalid_argument& e) {
    return {"ValueError", e.what()};
  } catch (const std::bad_alloc& e) {
    return {"MemoryError", e.what()};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"RuntimeError", "unknown failure"};
  }
}

std::string failure_line(const std::exception_ptr& failure) {
  FailureText text = describe_failure(failure);
  return text.kind + ": " + text.message;
}

}  // namespace serve::api
