/*
 * Maps an output stream to fixed text that needs no freeing.
 */
#include "os/console.h"

namespace os {

const char* stream_name(out_stream stream) {
  return stream == out_stream::standard_output ? "standard output" : "standard error";
}

}  // namespace os
