// The libgit2 function table, for the .cpp files that drive libgit2. Each
// member has the name and type of the libgit2 function it points to.
#pragma once

#include <git2.h>
#include <git2/sys/filter.h>
#include <git2/sys/remote.h>
#include <git2/sys/transport.h>

#include "gitlib/gitlib.h"
#include "utils/callback_fault.h"

namespace gitlib {

#define GITLIB_FUNCTIONS(X)                                                                              \
  X(git_libgit2_init) X(git_libgit2_opts) X(git_error_last) X(git_error_set_str) X(git_error_clear)      \
  X(git_transport_register) X(git_transport_smart) X(git_transport_remote_connect_options)              \
  X(git_remote_connect_options_dispose) X(git_remote_connect_options_init) X(git_repository_init_ext)     \
  X(git_repository_open_ext) X(git_repository_open)                                                     \
  X(git_repository_open_bare) X(git_repository_free) X(git_repository_workdir) X(git_repository_path)   \
  X(git_repository_is_bare) X(git_repository_set_workdir) X(git_repository_set_head)                    \
  X(git_repository_set_head_detached) X(git_repository_head) X(git_repository_index)                    \
  X(git_repository_config) X(git_reference_lookup) X(git_reference_name_to_id) X(git_reference_resolve) \
  X(git_reference_free) X(git_reference_name) X(git_reference_target) X(git_reference_type)             \
  X(git_reference_symbolic_target) X(git_reference_create) X(git_reference_symbolic_create)             \
  X(git_reference_remove) X(git_reference_iterator_new) X(git_reference_next)                           \
  X(git_reference_iterator_free) X(git_branch_iterator_new) X(git_branch_next)                          \
  X(git_branch_iterator_free) X(git_oid_tostr) X(git_oid_fmt) X(git_oid_fromstrn) X(git_oid_cmp)        \
  X(git_oid_equal) X(git_oid_is_zero) X(git_commit_lookup) X(git_commit_free) X(git_commit_tree)        \
  X(git_commit_id) X(git_commit_parentcount) X(git_commit_parent_id) X(git_commit_time)                 \
  X(git_commit_time_offset) X(git_commit_author) X(git_commit_committer) X(git_commit_create)           \
  X(git_commit_message) X(git_tree_walk) X(git_tree_free) X(git_tree_entry_bypath)                      \
  X(git_tree_entry_free) X(git_tree_entry_type) X(git_tree_entry_id) X(git_tree_entry_name)             \
  X(git_tree_entry_byname)                                                                               \
  X(git_tree_lookup) X(git_blob_lookup) X(git_blob_rawcontent) X(git_blob_rawsize) X(git_blob_free)     \
  X(git_index_add_bypath) X(git_index_add_all) X(git_index_write) X(git_index_write_tree)               \
  X(git_index_free) X(git_index_read) X(git_checkout_tree) X(git_reset) X(git_remote_create)            \
  X(git_remote_create_with_fetchspec) X(git_remote_lookup) X(git_remote_free) X(git_remote_fetch)       \
  X(git_remote_push) X(git_remote_connect) X(git_remote_connect_ext) X(git_remote_ls)                   \
  X(git_remote_disconnect) X(git_remote_default_branch) X(git_remote_list) X(git_remote_url)            \
  X(git_remote_name) X(git_remote_stats) X(git_remote_create_anonymous) X(git_strarray_dispose)         \
  X(git_buf_dispose) X(git_graph_descendant_of) X(git_tag_foreach) X(git_tag_lookup) X(git_tag_free)    \
  X(git_tag_name) X(git_tag_target_id) X(git_tag_message) X(git_tag_tagger) X(git_tag_create)           \
  X(git_tag_target_type) X(git_signature_new) X(git_signature_now) X(git_signature_free)                \
  X(git_diff_tree_to_tree) X(git_diff_to_buf) X(git_diff_free) X(git_config_set_string)                 \
  X(git_config_set_bool) X(git_config_free) X(git_object_lookup) X(git_object_free) X(git_object_peel)  \
  X(git_object_id) X(git_object_type) X(git_remote_add_fetch) X(git_remote_set_url)                    \
  X(git_repository_config_snapshot) X(git_config_iterator_new) X(git_config_multivar_iterator_new)      \
  X(git_config_next) X(git_config_iterator_free) X(git_config_set_multivar) X(git_remote_create_with_opts)    \
  X(git_remote_name_is_valid)                                                                           \
  X(git_commit_tree_id) X(git_tree_entrycount) X(git_tree_entry_byindex) X(git_repository_odb)         \
  X(git_odb_read_header) X(git_odb_free) X(git_tree_id) X(git_filter_register) X(git_filter_source_mode)  \
  X(git_refspec_parse) X(git_refspec_free) X(git_refspec_src_matches)

struct Api {
#define GITLIB_MEMBER(f) decltype(&::f) f = nullptr;
  GITLIB_FUNCTIONS(GITLIB_MEMBER)
#undef GITLIB_MEMBER
};

// Loads libgit2 once (settings and transports included); the table stays for
// the life of the process.
Result<const Api*> Load();

// An error of libgit2: its code and class, found by As.
struct GitError {
  int code = 0;
  int klass = 0;
};

// The error of a failed libgit2 call: the operation's own error when a
// callback raised one, else libgit2's last error text with a GitError payload.
// An exception that a callback raised during the call is thrown here.
Error LastError(const Api& g, int code, Operation* op = nullptr);

// The callbacks that libgit2 runs (progress, the subtransports) run on the
// thread of the libgit2 call that runs them; an exception they raise is kept
// for that thread instead of unwinding through libgit2, which then fails the
// call.
tarqo::CallbackFault& CallbackFaults();

// Throws what a callback of the last libgit2 call on this thread raised, if
// anything; LastError does it for failed calls.
void RethrowCallbackFault();

// The libgit2 code of an error made by LastError, or 0.
int CodeOf(const Error& err);

// Sets the progress and update callbacks of a remote operation with the
// operation as their payload. The subtransports find the operation through
// them; they log in and check host keys themselves.
void BindCallbacks(git_remote_callbacks& callbacks, Operation& op);

// Whether BindCallbacks set these callbacks.
bool Bound(const git_remote_callbacks& callbacks);

// git_checkout_tree of the tree under the context: it ends once ctx does,
// with ctx's error. libgit2 reports the files it plans to write to the
// notify callback of opts (set here) and then writes them, a progress
// callback that cannot stop it between them; before each write, though, it
// asks the filters whether they apply, and one filter of ours looks at ctx.
Error CheckoutTreeWithin(const Api& g, const Context& ctx, git_repository* repo, const git_object* tree,
                         git_checkout_options& opts);

}  // namespace gitlib
