#include "arrow/array.h"

namespace kdb::arrow {

// Children are left as they are: a Struct, sparse Union or FixedSizeList child is indexed through
// the parent's offset, list children through the offsets buffer, as in the columnar format.
std::shared_ptr<const ArrayData> slice(const std::shared_ptr<const ArrayData>& array, int64_t offset,
                                       int64_t length) {
  auto out = std::make_shared<ArrayData>(*array);
  out->offset += offset;
  out->length = length;
  out->null_count = array->type->id == TypeId::Null ? length : (array->null_count == 0 ? 0 : -1);
  return out;
}

}  // namespace kdb::arrow
