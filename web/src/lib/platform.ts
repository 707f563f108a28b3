export type Platform = "macos" | "windows" | "linux";

export function platformFor(userAgent: string): Platform {
  if (userAgent.includes("Macintosh") || userAgent.includes("Mac OS X")) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
}
