// The deploy hook's per-lineage configuration: key=value lines in a file that
// only the hook's own user may have written.
#ifndef KARNOVELT_CONTRIB_CERTBOT_HOOK_CONFIG_H
#define KARNOVELT_CONTRIB_CERTBOT_HOOK_CONFIG_H

#include <sys/types.h>

#include <string>

struct HookConfig {
  std::string keyset;         // absolute path of the keyset kept up to date
  std::string label;          // --label of every conversion
  std::string password_file;  // absolute, --password-file
  std::string library;        // absolute, --library; empty: karnovelt searches
  mode_t mode = 0600;         // applied to each new keyset
  bool has_owner = false;
  uid_t owner_uid = static_cast<uid_t>(-1);
  gid_t owner_gid = static_cast<gid_t>(-1);  // -1: the group is left as it is
  std::string reload;                        // run with /bin/sh -c; empty: none
};

enum class ConfigStatus { ok, missing, refused };

// read_hook_config opens |path| and, when it exists, tests the open file (a
// regular file owned by the effective user that neither group nor others may
// write) and parses it into |*out_config|. Returns ok, missing when there is
// no file of that name, or refused with one line of explanation, without a
// newline, in |*out_error|.
ConfigStatus read_hook_config(const std::string &path, HookConfig *out_config,
                              std::string *out_error);

// parse_hook_config parses the text of a configuration file; |name| is used in
// messages. Returns true, or false with one line in |*out_error|.
bool parse_hook_config(const std::string &text, const std::string &name, HookConfig *out_config,
                       std::string *out_error);

#endif  // KARNOVELT_CONTRIB_CERTBOT_HOOK_CONFIG_H
