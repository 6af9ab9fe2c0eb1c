// Makes one image-library operation fail in the whole process while it lives.
#pragma once

#include <vips/vips.h>

#include "platform/ImageDecoder.h"

namespace quorvin::test {

class BlockedImageOperation {
 public:
  // `name` is the operation's type name, such as "VipsResize".
  explicit BlockedImageOperation(const char* name) : name_(name) {
    initImageLibrary();
    vips_operation_block_set(name_, TRUE);
  }
  ~BlockedImageOperation() { vips_operation_block_set(name_, FALSE); }
  BlockedImageOperation(const BlockedImageOperation&) = delete;
  BlockedImageOperation& operator=(const BlockedImageOperation&) = delete;

 private:
  const char* name_;
};

}  // namespace quorvin::test
