// The app's state from the platform to the app state service.
#include "ave/engine/app_state_link.h"

#include "ave/framework/app_state_service.h"
#include "qepsim/qepsim.h"

// Only the simulated device reports the app's state; the system's audio library has no such
// report, so the library must load without it: the two are weak, and absent there.
extern "C" {
#pragma weak qepsim_add_app_state_listener
#pragma weak qepsim_remove_app_state_listener
}

namespace VAV {

void AppStateLink::Link(AppStateService* service)
{
    Unlink();
    if (service == nullptr) {
        return;
    }
    if (&qepsim_add_app_state_listener == nullptr || &qepsim_remove_app_state_listener == nullptr) {
        return;  // no platform report: the service keeps its state
    }
    service->AddRef();
    service_ = service;
    // Called at once with the present state, then with each change.
    qepsim_add_app_state_listener(&AppStateLink::OnPlatformState, this);
}

void AppStateLink::Unlink()
{
    if (service_ == nullptr) {
        return;
    }
    qepsim_remove_app_state_listener(&AppStateLink::OnPlatformState, this);
    service_->Release();
    service_ = nullptr;
}

void AppStateLink::OnPlatformState(void* user, int state)
{
    // On the thread the platform reports on; the service tells its observers there.
    static_cast<AppStateLink*>(user)->service_->SetState(state == QEPSIM_APP_BACKGROUND ? 1 : 0);
}

}  // namespace VAV
