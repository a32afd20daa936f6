// Reading and writing the serialised list (layout and rules in list_format.h).
#include "list_format.h"

#include <cstring>

#include "platform.h"

namespace {

constexpr uint8_t kTerminator[KRP_LIST_TERMINATOR_SIZE] = {'0', '0', '0', '0',
                                                            '0', '0', '0', '0'};
constexpr char kHexDigits[] = "0123456789abcdef";

inline bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

}  // namespace

// Each of the 8 characters is folded to upper case and read as one base-16 digit, most significant
// first, with no checks. For example, "0000001a" gives 1*16 + 10 = 26. A letter past F still
// counts, so "0000000g" gives 16. Bytes below '0' wrap.
uint32_t KrpListDecodeLength(const uint8_t *field) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < KRP_LIST_LENGTH_FIELD; ++i) {
    uint32_t c = field[i];
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    // Unsigned arithmetic: a byte below '0' gives a "negative" digit that
    // wraps, exactly as the 32-bit sum always did.
    uint32_t digit = (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : c - '0';
    value = value * 16u + digit;
  }
  return value;
}

void KrpListEncodeLength(uint32_t len, uint8_t *field) {
  // Digits are filled from the last position backwards, taking the low 4 bits each time. So 26
  // becomes "0000001a". Eight digits hold all 32 bits, so nothing is cut off.
  for (int i = KRP_LIST_LENGTH_FIELD - 1; i >= 0; --i) {
    field[i] = static_cast<uint8_t>(kHexDigits[len & 0xF]);
    len >>= 4;
  }
}

void KrpListReaderInit(KrpListReader *r, const void *buf, uint32_t size) {
  r->buf = static_cast<const uint8_t *>(buf);
  r->size = size;
  r->pos = 0;
  r->state = KRP_OK;
}

uint32_t KrpListReaderNext(KrpListReader *r, KrpListItemRef *item) {
  // Once the reader has ended or been refused, every later call returns that same code without
  // reading again.
  if (r->state != KRP_OK) return r->state;
  // The whole buffer is too short to hold even a terminator, so it is refused before the position
  // is looked at.
  if (r->size < KRP_LIST_LENGTH_FIELD) return r->state = KRP_ERR_INVALID_PARAMETER;

  const uint8_t *p = r->buf + r->pos;
  const uint64_t remaining = r->size - r->pos;  // pos <= size always holds
  // The three ways a list ends.
  if (remaining == 0) return r->state = KRP_ERR_END_OF_FILE;
  if (remaining == 1 && p[0] == 0) return r->state = KRP_ERR_END_OF_FILE;
  // "00000000" marks the end only when it sits at the very end of the buffer, alone or followed by
  // one zero byte (9 bytes left). Anywhere else the same bytes decode as an empty item.
  if ((remaining == KRP_LIST_TERMINATOR_SIZE ||
       (remaining == KRP_LIST_TERMINATOR_SIZE + 1 && p[KRP_LIST_TERMINATOR_SIZE] == 0)) &&
      std::memcmp(p, kTerminator, KRP_LIST_TERMINATOR_SIZE) == 0) {
    return r->state = KRP_ERR_END_OF_FILE;
  }
  if (remaining < KRP_LIST_LENGTH_FIELD) return r->state = KRP_ERR_INVALID_PARAMETER;

  const uint32_t len = KrpListDecodeLength(p);
  // Compared with what is left, never summed into a position that could wrap.
  if (len > remaining - KRP_LIST_LENGTH_FIELD) return r->state = KRP_ERR_INVALID_PARAMETER;

  item->data = p + KRP_LIST_LENGTH_FIELD;
  item->len = len;
  item->field_pos = r->pos;
  item->end_pos = r->pos + KRP_LIST_LENGTH_FIELD + len;

  uint64_t pos = item->end_pos;
  // At most two CR or LF bytes are skipped, in any mix. A third stays in place and is read as the
  // start of the next length field.
  for (int skipped = 0; skipped < 2 && pos < r->size && IsLineEnd(r->buf[pos]); ++skipped) ++pos;
  r->pos = pos;
  return KRP_OK;
}

uint32_t KrpListCountItems(const void *buf, uint32_t size, uint32_t *count) {
  KrpListReader r;
  KrpListReaderInit(&r, buf, size);
  KrpListItemRef item;
  uint32_t n = 0;
  uint32_t rc;
  while ((rc = KrpListReaderNext(&r, &item)) == KRP_OK) {
    // Empty items are read but not counted.
    if (item.len != 0) ++n;  // at least 9 bytes each: cannot overflow 32 bits
  }
  if (rc != KRP_ERR_END_OF_FILE) return rc;
  *count = n;
  return KRP_OK;
}

uint32_t KrpListContentEnd(const void *buf, uint32_t size, uint32_t *content_end) {
  KrpListReader r;
  KrpListReaderInit(&r, buf, size);
  KrpListItemRef item;
  uint64_t end = 0;
  uint32_t rc;
  while ((rc = KrpListReaderNext(&r, &item)) == KRP_OK) end = item.end_pos;
  if (rc != KRP_ERR_END_OF_FILE) return rc;
  *content_end = static_cast<uint32_t>(end);  // end <= size, a 32-bit value
  return KRP_OK;
}

uint8_t *KrpListWriteItem(uint8_t *out, const void *data, uint32_t len) {
  KrpListEncodeLength(len, out);
  out += KRP_LIST_LENGTH_FIELD;
  // memcpy is skipped for a zero length, so an empty item may pass a null pointer as data.
  if (len) std::memcpy(out, data, len);
  out += len;
  *out++ = '\r';
  *out++ = '\n';
  // The caller must size the output for KrpListItemSize(len) bytes, that is len + 10.
  return out;
}

uint8_t *KrpListWriteTerminator(uint8_t *out) {
  std::memcpy(out, kTerminator, KRP_LIST_TERMINATOR_SIZE);
  return out + KRP_LIST_TERMINATOR_SIZE;
}
