// The app's state in the simulated platform: the qepsim_* calls that send the app to the
// background and back, and the listeners told of each change.
#include "platform/ohaudio/sim_app_state.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "base/no_destructor.h"
#include "qepsim/qepsim.h"

namespace ohsim {

namespace {

struct Listener {
    qepsim_app_state_listener fn;
    void* user;
    bool operator==(const Listener& other) const { return fn == other.fn && user == other.user; }
};

struct AppState {
    // Held while the listeners are told: changes reach them one at a time and in order, and a
    // removal waits for a call under way.
    std::mutex mutex;
    std::atomic<int> state{QEPSIM_APP_FOREGROUND};  // read by the stream threads
    std::vector<Listener> listeners;
};

AppState& Get()
{
    static NoDestructor<AppState> app;  // the stream threads may read it while the process exits
    return *app;
}

int Change(int state)
{
    AppState& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    if (app.state.load() == state) return 0;
    app.state.store(state);
    for (const Listener& l : app.listeners) l.fn(l.user, state);
    return 0;
}

}  // namespace

bool AppInBackground()
{
    return Get().state.load(std::memory_order_relaxed) == QEPSIM_APP_BACKGROUND;
}

void ResetAppState()
{
    Change(QEPSIM_APP_FOREGROUND);
}

}  // namespace ohsim

extern "C" {

int qepsim_set_app_state(int state)
{
    if (state != QEPSIM_APP_FOREGROUND && state != QEPSIM_APP_BACKGROUND) return -1;
    return ohsim::Change(state);
}

int qepsim_app_state(void)
{
    return ohsim::Get().state.load();
}

int qepsim_add_app_state_listener(qepsim_app_state_listener listener, void* user)
{
    if (listener == nullptr) return -1;
    ohsim::AppState& app = ohsim::Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    const ohsim::Listener l{listener, user};
    if (std::find(app.listeners.begin(), app.listeners.end(), l) == app.listeners.end()) {
        try {
            app.listeners.push_back(l);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    listener(user, app.state.load());
    return 0;
}

void qepsim_remove_app_state_listener(qepsim_app_state_listener listener, void* user)
{
    ohsim::AppState& app = ohsim::Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    const ohsim::Listener l{listener, user};
    app.listeners.erase(std::remove(app.listeners.begin(), app.listeners.end(), l), app.listeners.end());
}

}  // extern "C"
