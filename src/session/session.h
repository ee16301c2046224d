#pragma once

// What other folders may use of the session: the cookie jar and its reads, the vault
// and its key, sign-in grace and quiet windows, sign-out, the user summary and avatar,
// the shell's user agent and the verify command. Folders outside src/session include
// this header, not the others.

#include "session/app_cookie_jar.h"
#include "session/avatar.h"
#include "session/cookies.h"
#include "session/grace.h"
#include "session/quiet_window.h"
#include "session/read_cookies.h"
#include "session/recent_cookies.h"
#include "session/session_state.h"
#include "session/sign_out.h"
#include "session/user_agent.h"
#include "session/user_summary.h"
#include "session/vault.h"
#include "session/vault_crypto.h"
#include "session/verify_command.h"
