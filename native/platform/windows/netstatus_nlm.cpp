// Network state from the Network List Manager. Each query runs on a short-lived
// thread of its own with its own COM apartment, so the caller's thread (a bus
// worker, maybe already in some apartment) is never initialised for COM here.
#include <windows.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <system_error>
#include <thread>

#include "platform/net.h"
#include "platform/netstatus.h"

namespace velmora::platform {

namespace {

// Fixed, variable, over the data limit, roaming, approaching the data limit.
constexpr DWORD kMeteredCost = NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE |
                               NLM_CONNECTION_COST_OVERDATALIMIT | NLM_CONNECTION_COST_ROAMING |
                               NLM_CONNECTION_COST_APPROACHINGDATALIMIT;
static_assert(kMeteredCost == 0xD0006);

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

std::optional<NetworkState> query() {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return std::nullopt;
  std::optional<NetworkState> state;
  {
    Released<INetworkListManager> nlm;
    if (SUCCEEDED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                     reinterpret_cast<void**>(&nlm.p)))) {
      NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
      if (SUCCEEDED(nlm.p->GetConnectivity(&connectivity))) {
        NetworkState s;
        s.online = (connectivity & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
        // A cost the manager cannot give leaves the connection unmetered.
        Released<INetworkCostManager> costs;
        if (SUCCEEDED(nlm.p->QueryInterface(IID_INetworkCostManager, reinterpret_cast<void**>(&costs.p)))) {
          DWORD cost = 0;
          if (SUCCEEDED(costs.p->GetCost(&cost, nullptr))) s.metered = (cost & kMeteredCost) != 0;
        }
        state = s;
      }
    }
  }
  ::CoUninitialize();
  return state;
}

}  // namespace

std::optional<NetworkState> network_state() {
  std::optional<NetworkState> state;
  try {
    std::thread([&state] {
      name_this_thread("net-status");
      state = query();
    }).join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return state;
}

}  // namespace velmora::platform
