#include "scan_binding/scan_value.h"

#include <string>
#include <vector>

#include "binding/binding_text.h"
#include "binding/total_bigint.h"
#include "folder_size/folder_size.h"
#include "folder_size/path_text.h"
#include "folder_size/walk_text.h"
#include "scan_binding/scan_text.h"

namespace dirtally::scan_binding {
namespace {

using binding::status_error;

Result<napi_value> text_value(napi_env env, const std::string& text) {
  napi_value value;
  DIRTALLY_NAPI_TRY(napi_create_string_utf8(env, text.data(), text.size(), &value), kCreateResultFailed);
  return value;
}

// Sets `path` and `pathBuffer` on `object`.
std::optional<ErrorValue> set_path(napi_env env, napi_value object, const std::string& bytes) {
  Result<napi_value> text = text_value(env, path_text(bytes));
  if (!text.ok()) return text.take_error();
  napi_value buffer;
  void* copied = nullptr;
  if (napi_status s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &copied, &buffer); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  if (napi_status s = napi_set_named_property(env, object, kPathProperty, text.value()); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  if (napi_status s = napi_set_named_property(env, object, kPathBufferProperty, buffer); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  return std::nullopt;
}

std::optional<ErrorValue> set_number(napi_env env, napi_value object, const char* name, double number) {
  napi_value value;
  if (napi_status s = napi_create_double(env, number, &value); s != napi_ok) return status_error(s, kCreateResultFailed);
  if (napi_status s = napi_set_named_property(env, object, name, value); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  return std::nullopt;
}

struct NodeValue {
  napi_value object;
  napi_value children;  // an array as long as the node's children, filled by the caller
};

// One node, its children array still empty.
Result<NodeValue> node_value(napi_env env, const scan::ScanNode& node) {
  NodeValue made;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &made.object), kCreateResultFailed);
  if (std::optional<ErrorValue> failed = set_path(env, made.object, node.path)) return std::move(*failed);
  napi_value size;
  DIRTALLY_NAPI_TRY(binding::create_total_bigint(env, node.size, &size), binding::kCreateBigIntFailed);
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, made.object, kSizeProperty, size), kCreateResultFailed);
  if (auto failed = set_number(env, made.object, kFilesProperty, static_cast<double>(node.files))) {
    return std::move(*failed);
  }
  DIRTALLY_NAPI_TRY(napi_create_array_with_length(env, node.children.size(), &made.children), kCreateResultFailed);
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, made.object, kChildrenProperty, made.children), kCreateResultFailed);
  return made;
}

// The breakdown, with an explicit stack: it may be as deep as the tree.
Result<napi_value> tree_value(napi_env env, const scan::ScanNode& root) {
  struct Frame {
    const scan::ScanNode* node;
    napi_value children;
    std::size_t next = 0;
  };
  Result<NodeValue> top = node_value(env, root);
  if (!top.ok()) return top.take_error();
  std::vector<Frame> stack{Frame{&root, top.value().children}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->children.size()) {
      stack.pop_back();
      continue;
    }
    const scan::ScanNode& child = frame.node->children[frame.next];
    Result<NodeValue> made = node_value(env, child);
    if (!made.ok()) return made.take_error();
    DIRTALLY_NAPI_TRY(napi_set_element(env, frame.children, static_cast<std::uint32_t>(frame.next),
                                       made.value().object),
                      kCreateResultFailed);
    ++frame.next;
    stack.push_back(Frame{&child, made.value().children});  // `frame` is not used past here
  }
  return top.value().object;
}

const char* call_name(scan::FailedCall call) {
  switch (call) {
    case scan::FailedCall::OpenDir: return kOpenDirCall;
    case scan::FailedCall::ReadDir: return kReadDirCall;
    case scan::FailedCall::Stat: return kStatCall;
  }
  return kStatCall;
}

Result<napi_value> error_value(napi_env env, const scan::ScanError& error) {
  napi_value object;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &object), kCreateResultFailed);
  if (std::optional<ErrorValue> failed = set_path(env, object, error.path)) return std::move(*failed);
  if (auto failed = set_number(env, object, kErrnoProperty, error.os_error)) return std::move(*failed);
  Result<napi_value> syscall = text_value(env, call_name(error.call));
  if (!syscall.ok()) return syscall.take_error();
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, object, kSyscallProperty, syscall.value()), kCreateResultFailed);
  Result<napi_value> message = text_value(env, walk_error_text(WalkError{error.path, error.os_error}));
  if (!message.ok()) return message.take_error();
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, object, kMessageProperty, message.value()), kCreateResultFailed);
  return object;
}

}  // namespace

Result<napi_value> outcome_value(napi_env env, const scan::ScanOutcome& outcome, std::uint64_t directories) {
  napi_value result, errors;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &result), kCreateResultFailed);
  Result<napi_value> root = tree_value(env, outcome.root);
  if (!root.ok()) return root.take_error();
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, result, kRootProperty, root.value()), kCreateResultFailed);
  DIRTALLY_NAPI_TRY(napi_create_array_with_length(env, outcome.errors.size(), &errors), kCreateResultFailed);
  for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
    Result<napi_value> error = error_value(env, outcome.errors[i]);
    if (!error.ok()) return error.take_error();
    DIRTALLY_NAPI_TRY(napi_set_element(env, errors, static_cast<std::uint32_t>(i), error.value()), kCreateResultFailed);
  }
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, result, kErrorsProperty, errors), kCreateResultFailed);
  if (auto failed = set_number(env, result, kDirectoriesProperty, static_cast<double>(directories))) {
    return std::move(*failed);
  }
  return result;
}

ErrorValue traverse_error(const scan::ScanError& error) {
  WalkError walk{error.call == scan::FailedCall::ReadDir ? std::nullopt : std::optional<std::string>(error.path),
                 error.os_error};
  return ErrorValue(Status::GenericFailure, std::string(kFailedToTraverse) + walk_error_text(walk));
}

}  // namespace dirtally::scan_binding
