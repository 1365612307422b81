#pragma once
// The handler registry of freedesktop desktops. The application is a desktop entry in the
// user's applications directory whose MimeType lists "x-scheme-handler/<scheme>" and whose Exec
// runs the bundle's executable; the default handler is recorded in the user's mimeapps.list and
// looked up along the XDG directories in the order the desktop's own tools use.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "protocol-registration/app_bundle.h"
#include "protocol-registration/handler_registry.h"
#include "protocol-registration/xdg_dirs.h"

namespace corvena::registration {

// The desktop file IDs the entry of a bundle may have, in order of preference: its identifier,
// with every character that may not appear in an ID replaced by "_", and ".desktop" (when that
// is not too long for a file name); then a prefix of that and a hash of the identifier. An ID
// that another program's entry has is never taken, so no entry of theirs is edited or shadowed.
std::vector<std::string> desktopIdCandidates(const std::string& bundleIdentifier);
std::string desktopIdForBundle(const std::string& bundleIdentifier);

// Threading: the query runs on the caller's thread; requests run one at a time on `queue`, which
// also runs their completions. Every write replaces a whole file atomically.
class FreedesktopRegistry : public HandlerRegistry {
 public:
  // `searchPath` is where "update-desktop-database" is looked for (PATH's directories).
  FreedesktopRegistry(XdgDirs dirs, std::vector<std::filesystem::path> searchPath,
                      std::shared_ptr<runtime::SerialQueue> queue);
  ~FreedesktopRegistry() override;

  std::optional<std::filesystem::path> applicationToOpenUrl(const std::string& url) override;
  void setDefaultApplication(const std::filesystem::path& application, const std::string& scheme,
                             SetDefaultCompletion completion) override;

  // The desktop file ID of the default application for `mimeType`, if any.
  std::optional<std::string> defaultDesktopId(const std::string& mimeType) const;
  // What setDefaultApplication does on the queue.
  std::optional<RegistryError> makeDefault(const std::filesystem::path& application,
                                           const std::string& scheme) const;

 private:
  void refreshDesktopDatabase(const std::filesystem::path& applications) const;
  std::optional<std::filesystem::path> applicationOfEntry(const std::string& id) const;
  std::optional<std::string> launchProgram(const AppBundle& bundle,
                                           const std::filesystem::path& applications,
                                           const std::string& id) const;

  const XdgDirs dirs_;
  const std::vector<std::filesystem::path> searchPath_;
  // Last: destroyed first, so a running request finishes before the fields above go.
  std::shared_ptr<runtime::SerialQueue> queue_;
};

// PATH's directories, for FreedesktopRegistry.
std::vector<std::filesystem::path> searchPathFromEnvironment(const char* path);

}  // namespace corvena::registration
