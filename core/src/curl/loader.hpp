// libcurl is opened at run time instead of by the dynamic loader: its dependency chain
// (TLS, Kerberos, LDAP, SSH ...) costs more start-up than all the rest of orvik, and most
// runs either never talk HTTP or have other work to do first.
#pragma once

namespace orvik::curl {

// Starts opening libcurl on a background thread; the first curl call waits for it. Later
// calls do nothing. While the loader maps it, it holds the lock every new thread needs for
// its thread-local storage: a thread started meanwhile waits until the mapping is done.
void preload_in_background();

// True once libcurl is open and every function orvik uses was found.
bool available();

}  // namespace orvik::curl
