// The run of `support generate-debug-bundle`: the ordered collection steps
// (actions) over one cluster namespace and the service, the archive of the
// staging directory and its removal. Every step shows a spinner and then one
// status line; a failing step is shown, never passed on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/filesys/filesys.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace kube {
class Clientset;
class DiscoveryClient;
class DynamicClient;
class RESTMapper;
}  // namespace kube

namespace tarqo::support::act {

using action = std::function<Error(const Context& ctx)>;
using filesys::FileAdder;

// The member of the service's features, beside "orrim/version.json".
inline constexpr const char* FeaturesMember = "orrim/features.json";

// The displayed form of an action: a spinner "action: <label>" while it runs,
// then its status line. Returns no error.
action withLogging(std::string label, action a);

// Runs the actions in order and joins their errors (none when none failed).
Error Execute(const Context& ctx, const std::vector<action>& actions);

// The whole run: the two opening lines, the clients and the action list
// under the "building actions" spinner, then the actions. Fails only when
// the clients cannot be made; the staging directory then stays. The
// collection (everything up to the archive) ends at CollectionTimeout():
// the steps it cut are shown failed ("the collection took longer than
// 10m0s"), discovery while building the list included, and the archive of
// what was collected is written after it.
Error Exec(const Context& ctx);

// The longest the collection of one run may take: 10 minutes.
Duration& CollectionTimeout();

// The steps, as Exec builds them.
action k8sVersion(std::shared_ptr<kube::DiscoveryClient> discovery, FileAdder add);
// A null mapper (discovery did not complete) fails the mapping step.
std::vector<action> getResourcesActions(const Context& ctx, std::shared_ptr<kube::RESTMapper> mapper,
                                        std::shared_ptr<kube::DynamicClient> dynamic, FileAdder add,
                                        const std::string& groupKind, const std::string& ns);
action k8sEvents(std::shared_ptr<kube::Clientset> clientset, FileAdder add, const std::string& ns);
// Lists the pods while building: one step per container, or one failing step.
std::vector<action> k8sContainerLogs(const Context& ctx, FileAdder add, std::shared_ptr<kube::Clientset> clientset,
                                     const std::string& ns);
action orrimVersion(FileAdder add);
action orrimFeatures(FileAdder add);
// Writes the archive; its error is also kept in failed when given.
action targz(std::shared_ptr<Error> failed = nullptr);
action cleanup();

// "~/" at the start becomes the home directory; then $NAME and ${NAME} take
// the environment's values (empty when unset).
Result<std::string> expandPath(const std::string& path);

}  // namespace tarqo::support::act
