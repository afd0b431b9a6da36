// Test support: a registry handler with the registry's own guard and body rules in front of the test's answers, for
// tests of the HTTP frame.
#pragma once

#include <functional>
#include <utility>

#include "registry/registry_api.h"

namespace vantor::registry::testing {

class RegistryStub final : public records::RegistryHandler {
 public:
  using Answer = std::function<boost::asio::awaitable<RegistryReply>(RegistryRequest)>;
  // `database`, when given, is closed when the shutdown's grace ends, as the registry's own channel is.
  explicit RegistryStub(Answer answer, store::DatabaseChannel* database = nullptr)
      : answer_(std::move(answer)), database_(database) {}
  bool open_to_other_origins(std::string_view path) const override { return registry::open_to_other_origins(path); }
  bool allows_empty_body(std::string_view path) const override { return registry::allows_empty_body(path); }
  boost::asio::awaitable<RegistryReply> answer(RegistryRequest request) override { return answer_(std::move(request)); }
  void refuse_queued() override {
    if (database_) database_->close();
  }

 private:
  Answer answer_;
  store::DatabaseChannel* database_;
};

}  // namespace vantor::registry::testing
