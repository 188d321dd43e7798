/*
 * Keeps each shared stream error in a single object made on first use and never destroyed, so
 * references stay valid.
 */
#include "utils/io.h"

namespace tarqo {

const Error& ErrEOF() {
  static const Error* e = new Error(Error::New("EOF"));
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
  return *e;
}

const Error& ErrExist() {
  static const Error* e = new Error(Error::New("file already exists"));
  return *e;
}

}  // namespace tarqo
