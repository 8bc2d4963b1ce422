// What file systems that keep Linux metadata add to the FUSE host: new
// entries owned by their caller, symbolic links read back, and extended
// attributes. Without that metadata the attribute requests answer ENOSYS,
// after which the kernel stops sending them (and gives programs
// EOPNOTSUPP); answering anything else would make it ask again before
// every write whether the file carries privileges to drop.

#include <sys/xattr.h>

#include <cstring>

#include "platform/fsp/fuse/fuse_request_linux.h"

namespace teskar::fsp::fuse_request {

NodeRequest node_for(fuse_req_t req, mode_t mode, dev_t device, std::string_view link_target) {
  const fuse_ctx* caller = fuse_req_ctx(req);
  NodeRequest node;
  node.reparse_tag = reparse_tag_for_type(mode);
  node.directory = (mode & S_IFMT) == S_IFDIR;
  node.permissions = mode & 07777;
  node.owner = caller->uid;
  node.group = caller->gid;
  node.device = device;
  node.link_target = link_target;
  node.umask = caller->umask;  // 0 unless the kernel leaves the masking here (FUSE_CAP_DONT_MASK)
  return node;
}

NtStatus make_new(FuseBinding& binding, const std::u16string& name, const NewEntry& what,
                  std::uint32_t granted_access, FileContext& context, FileInfo& info) {
  FileSystem& fs = *binding.file_system;
  if (binding.posix) return callbacks(binding).make_node(fs, name.c_str(), what.node, context, info);
  return callbacks(binding).create(fs, name.c_str(), what.create_options, granted_access, what.attributes, nullptr, 0,
                                   context, info);
}

namespace {

// Answers a request for `bytes` of at most `size` as getxattr and listxattr
// do: the length alone when `size` is 0, ERANGE when they do not fit.
int reply_sized(fuse_req_t req, std::size_t size, const char* bytes, std::size_t length) {
  if (size == 0) {
    fuse_reply_xattr(req, length);
    return 0;
  }
  if (length > size) return ERANGE;
  fuse_reply_buf(req, bytes, length);
  return 0;
}

// Runs `query` (returning a status) on an open context of `inode`: 0 or
// the error number.
template <typename Query>
int ask(FuseBinding& binding, fuse_ino_t inode, Query&& query) {
  const std::lock_guard<std::mutex> guard(binding.names_mutex);
  return with_inode(binding, inode, nullptr, [&](FileContext context) { return error_of(query(context)); });
}

void do_readlink(fuse_req_t req, fuse_ino_t inode) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    if (!binding.posix) return EINVAL;
    std::string target;
    const int error = ask(binding, inode, [&](FileContext context) {
      return callbacks(binding).read_link(*binding.file_system, context, target);
    });
    if (error != 0) return error;
    fuse_reply_readlink(req, target.c_str());
    return 0;
  });
}

void do_getxattr(fuse_req_t req, fuse_ino_t inode, const char* name, size_t size) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    if (!binding.posix) return ENOSYS;
    std::vector<std::uint8_t> value;
    const int error = ask(binding, inode, [&](FileContext context) {
      return callbacks(binding).get_xattr(*binding.file_system, context, name, value);
    });
    if (error != 0) return error;
    return reply_sized(req, size, reinterpret_cast<const char*>(value.data()), value.size());
  });
}

void do_listxattr(fuse_req_t req, fuse_ino_t inode, size_t size) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    if (!binding.posix) return ENOSYS;
    std::vector<std::string> names;
    const int error = ask(binding, inode, [&](FileContext context) {
      return callbacks(binding).list_xattrs(*binding.file_system, context, names);
    });
    if (error != 0) return error;
    std::string list;
    for (const std::string& name : names) list.append(name).push_back('\0');
    return reply_sized(req, size, list.data(), list.size());
  });
}

// Runs `change` on an open context of `inode` and answers once it is
// durable.
template <typename Change>
int change_and_answer(fuse_req_t req, fuse_ino_t inode, Change&& change) {
  FuseBinding& binding = binding_of(req);
  if (const int error = ask(binding, inode, change); error != 0) return error;
  if (const int error = settle(binding); error != 0) return error;
  fuse_reply_err(req, 0);
  return 0;
}

void do_setxattr(fuse_req_t req, fuse_ino_t inode, const char* name, const char* value, size_t size, int flags) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    if (!binding.posix) return ENOSYS;
    if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0 || flags == (XATTR_CREATE | XATTR_REPLACE)) return EINVAL;
    const XattrWrite how = (flags & XATTR_CREATE) != 0    ? XattrWrite::CreateOnly
                           : (flags & XATTR_REPLACE) != 0 ? XattrWrite::ReplaceOnly
                                                          : XattrWrite::CreateOrReplace;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value), size);
    return change_and_answer(req, inode, [&](FileContext context) {
      return callbacks(binding).set_xattr(*binding.file_system, context, name, bytes, how);
    });
  });
}

void do_removexattr(fuse_req_t req, fuse_ino_t inode, const char* name) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    if (!binding.posix) return ENOSYS;
    return change_and_answer(req, inode, [&](FileContext context) {
      return callbacks(binding).remove_xattr(*binding.file_system, context, name);
    });
  });
}

}  // namespace

void add_posix_requests(fuse_lowlevel_ops& operations) {
  operations.readlink = do_readlink;
  operations.getxattr = do_getxattr;
  operations.listxattr = do_listxattr;
  operations.setxattr = do_setxattr;
  operations.removexattr = do_removexattr;
}

}  // namespace teskar::fsp::fuse_request
