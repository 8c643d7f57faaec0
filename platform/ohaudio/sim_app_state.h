// The app's place as the simulated platform sees it (foreground or background), and who is told
// of its changes.
#pragma once

namespace ohsim {

// True while the app is in the background: the platform holds its renderers (no data requests).
bool AppInBackground();
// Brings the app back to the foreground (qepsim_reset), telling the listeners when it was not.
void ResetAppState();

}  // namespace ohsim
