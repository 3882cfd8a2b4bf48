/* The entry a decoder library exports for DecodeWithDecoder. Plain C: a
 * decoder may be written in C or C++ and needs no other header of orvane. */
#ifndef ORVANE_AMBRA_CUSTOM_DECODER_H_
#define ORVANE_AMBRA_CUSTOM_DECODER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element codes of OrvaneDecodeTensor.elem; a quantized tensor holds its
 * storage codes. */
enum {
  ORVANE_DECODE_FP32 = 0,
  ORVANE_DECODE_FP64 = 1,
  ORVANE_DECODE_SINT8 = 2,
  ORVANE_DECODE_UINT8 = 3,
  ORVANE_DECODE_SINT16 = 4,
  ORVANE_DECODE_UINT16 = 5,
  ORVANE_DECODE_SINT32 = 6,
  ORVANE_DECODE_UINT32 = 7,
  ORVANE_DECODE_SINT64 = 8,
  ORVANE_DECODE_UINT64 = 9,
  ORVANE_DECODE_BOOL = 10 /* one byte per element */
};

typedef struct {
  int32_t elem;          /* an ORVANE_DECODE_* code */
  int32_t ndim;
  const int64_t *shape;  /* ndim extents */
  void *data;            /* byte_size bytes, zero-filled, row-major, little-endian */
  uint64_t byte_size;
} OrvaneDecodeTensor;

/* Fills `count` tensors from the file at `file_path`. Returns 0 on success;
 * otherwise writes a NUL-terminated reason of at most `message_size` bytes
 * (including the NUL) to `message` and returns non-zero. */
int orvane_custom_decode(const char *file_path, OrvaneDecodeTensor *tensors, int32_t count,
                         char *message, uint64_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_AMBRA_CUSTOM_DECODER_H_ */
