#include "common/types.h"

const char* ValueSourceName(ValueSource source) {
  switch (source) {
    case ValueSource::Cache:
      return "cache";
    case ValueSource::Service:
      return "vision";
    case ValueSource::Local:
      return "local";
    case ValueSource::Unchanged:
      return "unchanged";
    case ValueSource::None:
    default:
      return "none";
  }
}
