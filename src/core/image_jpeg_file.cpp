// The JPEG size reader over an open file (libjpeg's stdio source).
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "core/image.hpp"

namespace pictova::core {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  manager->base.format_message(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings (a corrupt marker that libjpeg skipped) are not ours to print.
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

// Plain C types only in this frame: libjpeg's errors longjmp back into it.
bool read_header(std::FILE* file, jpeg_decompress_struct& info, ErrorManager& errors) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.emit_message = on_message;
  errors.base.output_message = on_output;
  errors.message[0] = '\0';
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  return true;
}

}  // namespace

std::expected<ImageSize, std::string> read_jpeg_file_size(std::FILE* file) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  if (!read_header(file, info, errors)) return std::unexpected(std::string(errors.message));
  const ImageSize size{info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return size;
}

}  // namespace pictova::core
