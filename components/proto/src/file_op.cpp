/*
 * Reads a FileOpRequest from a parsed JSON value through either json::from_value or
 * json::from_buffered.
 */
#include "pv/proto/file_op.h"

namespace pv::proto {

Result<FileOpRequest> FileOpRequest::from_value(const json::Value& v) { return json::from_value<FileOpRequest>(v); }

Result<FileOpRequest> FileOpRequest::from_buffered(const json::Value& v) {
  return json::from_buffered<FileOpRequest>(v);
}

}  // namespace pv::proto
