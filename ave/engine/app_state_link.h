// Carries the app's state, as the platform reports it (the app sent to the background and
// back), into the engine's app state service, whose observer (the device) acts on it.
#pragma once

namespace VAV {

class AppStateService;

class AppStateLink {
public:
    AppStateLink() = default;
    ~AppStateLink() { Unlink(); }
    AppStateLink(const AppStateLink&) = delete;
    AppStateLink& operator=(const AppStateLink&) = delete;

    // Follows the platform's reports into `service` (holding a reference), from the state the
    // platform is in now. A service linked before is let go first.
    void Link(AppStateService* service);
    // Returns once no report is being carried into the service any more.
    void Unlink();

private:
    static void OnPlatformState(void* user, int state);

    AppStateService* service_ = nullptr;
};

}  // namespace VAV
