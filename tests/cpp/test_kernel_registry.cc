// The registries against each other: every operator node class can be made
// by its type key, has type inference and a host kernel, unless it is one of
// the classes the host backend never computes; every kernel belongs to a
// registered class, and no class registered a second kernel. And the
// duplicate policy of the kernel and backend registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kernels/kernel.h"
#include "orvane-ambra/ambra.h"
#include "orvane-zemi/core/operation.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/hard_op.h"

namespace orvane {
namespace ambra {
namespace {

TEST(KernelRegistry, EveryOperatorClassIsComputableOrNamedAsNot) {
  const std::set<std::string> not_computable = {std::string(zemi::TypeKeyOf<zemi::InputNode>()),
                                                std::string(zemi::TypeKeyOf<zemi::OutputNode>()),
                                                std::string(zemi::TypeKeyOf<zemi::HardOpNode>())};
  // The library's operator classes; the test binary registers classes of its own.
  const std::string prefix = "orvane::zemi::";
  std::vector<std::string> node_keys;
  for (const std::string& key : zemi::Operation::NodeTypeKeys()) {
    if (key.rfind(prefix, 0) == 0 && key.find("::", prefix.size()) == std::string::npos) node_keys.push_back(key);
  }
  ASSERT_FALSE(node_keys.empty());
  for (const std::string& key : node_keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(zemi::Operation::MakeByTypeKey(key)->typeKey(), key);
    if (not_computable.count(key) != 0) {
      EXPECT_EQ(FindKernel(key), nullptr);
      continue;
    }
    EXPECT_NE(zemi::Operation::FindTypeInfer(key), nullptr);
    EXPECT_NE(FindKernel(key), nullptr);
  }
  for (const std::string& key : not_computable) {
    EXPECT_NE(std::find(node_keys.begin(), node_keys.end(), key), node_keys.end()) << key;
  }
  for (const std::string& key : KernelTypeKeys()) {
    EXPECT_NE(std::find(node_keys.begin(), node_keys.end(), key), node_keys.end())
        << "a kernel for " << key << ", which no node class registers";
  }
  EXPECT_EQ(KernelLoadProblems(), std::vector<std::string>());
}

// A second registration of a key while libraries load: the first stays and
// the refusal is listed; the host kernels and the backends alike.
TEST(KernelRegistry, LaterRegistrationsOfAKeyAreRefusedAndListed) {
  const std::string relu(zemi::TypeKeyOf<zemi::ReLUNode>());
  const KernelEntry* first = FindKernel(relu);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(RegisterKernelEntry(relu, KernelEntry{nullptr, nullptr}));
  EXPECT_EQ(FindKernel(relu), first);
  EXPECT_TRUE(static_cast<bool>(first->make));
  EXPECT_EQ(KernelLoadProblems(),
            std::vector<std::string>({relu + ": a host kernel is already registered under this type key"}));

  const std::string ambra(zemi::TypeKeyOf<qorm::AmbraNode>());
  EXPECT_EQ(qorm::Backend::LoadProblems(), std::vector<std::string>());
  EXPECT_FALSE(qorm::Backend::RegisterType(ambra, [] { return qorm::Backend(); }));
  EXPECT_TRUE(qorm::Backend::MakeByTypeKey(ambra).isInstance<qorm::AmbraNode>());
  EXPECT_EQ(qorm::Backend::LoadProblems(),
            std::vector<std::string>({ambra + ": a backend is already registered under this type key"}));
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
