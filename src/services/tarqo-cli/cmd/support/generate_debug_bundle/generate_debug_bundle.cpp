/*
 * Builds the command that produces the bundle and ties its run to the life of the staging
 * directory. Cmd defines two flags and binds them to the configuration store, from which their
 * values are read. A run makes the staging directory, lets act::Exec do the work with the
 * command's context and then removes the directory. The log file is closed later, in PostRun.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/generate_debug_bundle.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/cmd.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/act.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::support::generate_debug_bundle {
namespace {

// A raw string keeps line breaks and leading blanks, on which the nesting of the YAML role
// depends.
constexpr const char* kLong = R"(Create a debug bundle to help troubleshoot a Tarqo Orrim installation.

This command collects and packages information that helps Tarqo's support staff
troubleshoot an installation. The result is one tar.gz file, placed in the
directory the command was run from and named "tarqo-support-*.tar.gz". It is
about 5 MB, depending on the number of replicas and the amount of log data.

Collected, all scoped to the installation's namespace:
  - the Orrim version
  - the Orrim configuration settings
  - the Kubernetes version
  - the Kubernetes resource configuration of services, deployments and config
    maps (secrets are not collected)
  - Kubernetes events
  - Kubernetes logs

Minimum permissions:
  - the Orrim role 'WorkspaceViewer'
  - a Kubernetes Role such as:

    apiVersion: rbac.authorization.k8s.io/v1
    kind: Role
    metadata:
      name: tarqo-support
      namespace: tarqo-orrim
    rules:
      - apiGroups: [""]
        resources: ["pods", "pods/log", "configmaps"]
        verbs: ["get", "list"]
      - apiGroups: ["apps"]
        resources: ["deployments"]
        verbs: ["get", "list"]

The local kubectl context must already point at the installation, for example:

    kubectl config use-context tarqo-orrim)";

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "generate-debug-bundle";
  c->Aliases = {"bundle", "gdb"};
  c->Short = "Create a debug bundle for Tarqo Orrim installations.";
  c->Long = kLong;
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a debug bundle of the installation in the default namespace 'tarqo-orrim'.
    > tarqo support generate-debug-bundle

    # Create a debug bundle of an installation in another namespace.
    > tarqo support generate-debug-bundle --k8s.namespace some-namespace
  )");
  // The flags' values are read back through the configuration store.
  auto* ns = new std::string();
  // Both strings live on the heap because the flags refer to them after this function has
  // returned; nothing here frees them.
  auto* outputDir = new std::string();
  std::string cwd;
  Error cwdErr;
  // With a null buffer getcwd allocates one of the size it needs, which has to be freed here once
  // it is copied.
  if (char* wd = getcwd(nullptr, 0)) {
    cwd = wd;
    std::free(wd);
  } else {
    // Only kept for now, so that the command can still be built when the working directory is
    // gone; Run reports it.
    cwdErr = Errorf("getwd: %s", ErrnoText(errno));
  }
  c->Flags().String(ns, "k8s.namespace", "n", "tarqo-orrim", "k8s namespace to pull data from when building the bundle");
  // The default is the directory at the time the command is built. It is empty when getcwd failed,
  // but then Run returns before any work.
  c->Flags().String(outputDir, "output-dir", "d", cwd, "output directory for the bundle");
  // Lookup finds a flag by name, so both must be defined before they are bound.
  configure::Store().BindFlag("k8s.namespace", c->Flags().Lookup("k8s.namespace"));
  configure::Store().BindFlag("output-dir", c->Flags().Lookup("output-dir"));
  // The error is captured by value, as the local is gone by the time Run is called.
  c->Run = [cwdErr](cmdline::Command& cmd, const cmdline::Args&) -> Error {
    if (cwdErr) return cwdErr;
    // The staging directory holds collected config maps, events and logs:
    // it goes on every way out, an interruption or a closed pipe included.
    TARQO_RETURN_IF_ERROR(stdlog::InitWorkArea());
    // Held rather than returned at once, so that the removal below also follows a failure. This
    // error is the result; one from the removal is dropped.
    Error err = act::Exec(cmd.Context());
    (void)stdlog::RemoveWorkArea();
    return err;
  };
  // Without an open log file, such as after a write failure closed it, this does nothing and gives
  // no error.
  c->PostRun = [](cmdline::Command&, const cmdline::Args&) -> Error { return stdlog::CloseLogFile(); };
  return c;
}

}  // namespace tarqo::support::generate_debug_bundle
