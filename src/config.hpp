#pragma once
// Configuration from the environment: the backend's base URL and the hosted
// authentication service's origin and anonymous key. Unset, empty or
// non-UTF-8 values give the built-in default; set values are used unchanged.
// Each resolver reads the environment afresh; the backend client keeps the
// base it was built with at start, while the sign-in and the realtime
// bootstrap read the hosted service's settings at every call.

#include <string>
#include <string_view>

namespace corvane {

std::string resolve_api_base();
std::string resolve_supabase_url();
std::string resolve_supabase_anon_key();

inline constexpr std::string_view kDefaultApiBase = "https://corvane.vercel.app";
inline constexpr std::string_view kDefaultSupabaseUrl = "https://qzcvnrwtkbxhpleamdjo.supabase.co";
// The hosted project's public anonymous key (not a secret: every client ships it).
inline constexpr std::string_view kDefaultSupabaseAnonKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6InF6Y3Zucnd0a2J4aHBsZWFtZGpvIiwicm9sZSI6ImFub24i"
    "LCJpYXQiOjE3MzMyMjI0MDAsImV4cCI6MjA0ODc5ODQwMH0."
    "InyomXC25WXbCNH2cGmUhBJl0H1fTHzRVDb-L81KUG0";

}  // namespace corvane
