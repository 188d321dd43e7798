// libarchive is loaded when the first archive is read or written, not when
// the program starts: it brings libxml2, ICU, nettle, lzma, bzip2, lz4 and
// acl, whose loading costs more than a command that touches no archive runs,
// and its static archive pulls the same libraries in through its format
// tables. The functions the tool uses are defined here and forward to the
// library; the compiler checks them against libarchive's own prototypes.
#include "archiveload/archive_loader.h"

#include <archive.h>
#include <archive_entry.h>

#include "dynload/dynload.h"

namespace {

// Opened once; a library that cannot be opened stays an error.
const tarqo::Result<void*>& Library() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together; the others wait for it. The result is allocated and never deleted, so it outlives
  // the destructors of static objects, and code that still uses an archive while the program exits
  // finds it intact. A failed open is stored in the same way, so later calls report the same error
  // without trying again.
  static const auto* handle = new tarqo::Result<void*>(dynload::Open("libarchive.so.13", "libarchive"));
  // Callers get a reference to the one shared result, so asking again costs no new open.
  return *handle;
}

// Finds one library function and gives it the pointer type F. The forwarding macro takes F from
// the declaration in libarchive's headers and the name from the same token, so the two cannot
// drift apart: for archive_read_free, F is int (*)(struct archive*) and the name is
// "archive_read_free". Each forwarder keeps the pointer in its own static, so the lookup happens
// on that function's first call and later calls go straight through. If the lookup throws, the
// static stays uninitialized and the next call looks again.
template <class F>
F Symbol(const char* name) {
  // The cast checks nothing at run time, so F has to be the function's true type; calling through
  // a wrong one is undefined behavior. Going through Library() here means a forwarder works even
  // when nobody called Load before it: the first use opens the library by itself. What Load adds
  // is the chance to get a failure as a returned error before any forwarder runs.
  return reinterpret_cast<F>(dynload::Require(Library(), name, "libarchive"));
}

}  // namespace

namespace archiveload {

// Success means only that the library was opened. No function is looked up here; that waits for
// the first call of each forwarder, so a name the library lacks would show up there and not in
// this result. Calling it before every archive operation is cheap, because after the first call it
// only reads the stored result.
tarqo::Error Load() { return Library().ok() ? tarqo::Error() : Library().error(); }

}  // namespace archiveload

// Defines the function `name` with the parameters `params`, forwarding `args`.
#define TARQO_ARCHIVE_FN(ret, name, params, args)                \
  ret name params {                                              \
    static const auto fn = Symbol<decltype(&::name)>(#name);     \
    return fn args;                                              \
  }

extern "C" {

// Archives.
TARQO_ARCHIVE_FN(struct archive*, archive_read_new, (void), ())
TARQO_ARCHIVE_FN(int, archive_read_free, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_read_support_filter_gzip, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_read_support_format_tar, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_read_open,
                 (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                  archive_close_callback* close),
                 (a, data, open, read, close))
TARQO_ARCHIVE_FN(int, archive_read_open_memory, (struct archive * a, const void* buf, size_t size), (a, buf, size))
TARQO_ARCHIVE_FN(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
TARQO_ARCHIVE_FN(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size), (a, buf, size))
TARQO_ARCHIVE_FN(int, archive_read_data_block,
                 (struct archive * a, const void** buf, size_t* size, la_int64_t* offset), (a, buf, size, offset))
TARQO_ARCHIVE_FN(int, archive_filter_code, (struct archive * a, int n), (a, n))
TARQO_ARCHIVE_FN(struct archive*, archive_write_new, (void), ())
TARQO_ARCHIVE_FN(int, archive_write_free, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_write_close, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_write_add_filter_gzip, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_write_set_format_pax_restricted, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_write_set_format_ustar, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_write_set_bytes_per_block, (struct archive * a, int n), (a, n))
TARQO_ARCHIVE_FN(int, archive_write_set_bytes_in_last_block, (struct archive * a, int n), (a, n))
TARQO_ARCHIVE_FN(int, archive_write_open,
                 (struct archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
                  archive_close_callback* close),
                 (a, data, open, write, close))
TARQO_ARCHIVE_FN(int, archive_write_open_fd, (struct archive * a, int fd), (a, fd))
TARQO_ARCHIVE_FN(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e))
TARQO_ARCHIVE_FN(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t size), (a, buf, size))
TARQO_ARCHIVE_FN(const char*, archive_error_string, (struct archive * a), (a))
TARQO_ARCHIVE_FN(int, archive_errno, (struct archive * a), (a))

// Entries.
TARQO_ARCHIVE_FN(struct archive_entry*, archive_entry_new, (void), ())
TARQO_ARCHIVE_FN(void, archive_entry_free, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(int, archive_entry_size_is_set, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(time_t, archive_entry_mtime, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(la_int64_t, archive_entry_uid, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(la_int64_t, archive_entry_gid, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(const char*, archive_entry_uname, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(const char*, archive_entry_gname, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
TARQO_ARCHIVE_FN(void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int t), (e, t))
TARQO_ARCHIVE_FN(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m))
TARQO_ARCHIVE_FN(void, archive_entry_set_size, (struct archive_entry * e, la_int64_t n), (e, n))
TARQO_ARCHIVE_FN(void, archive_entry_set_mtime, (struct archive_entry * e, time_t s, long ns), (e, s, ns))
TARQO_ARCHIVE_FN(void, archive_entry_set_uid, (struct archive_entry * e, la_int64_t id), (e, id))
TARQO_ARCHIVE_FN(void, archive_entry_set_gid, (struct archive_entry * e, la_int64_t id), (e, id))
TARQO_ARCHIVE_FN(void, archive_entry_set_uname, (struct archive_entry * e, const char* s), (e, s))
TARQO_ARCHIVE_FN(void, archive_entry_set_gname, (struct archive_entry * e, const char* s), (e, s))
TARQO_ARCHIVE_FN(void, archive_entry_set_pathname, (struct archive_entry * e, const char* s), (e, s))
TARQO_ARCHIVE_FN(void, archive_entry_set_hardlink, (struct archive_entry * e, const char* s), (e, s))
TARQO_ARCHIVE_FN(void, archive_entry_set_symlink, (struct archive_entry * e, const char* s), (e, s))

}  // extern "C"
