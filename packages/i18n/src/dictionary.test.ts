import { describe, expect, it } from "vitest";
import { deepMerge, dictionaryFor } from "./dictionary";
import { en } from "./dictionaries/en";
import { ptBR } from "./dictionaries/pt-BR";

// Every leaf path of a dictionary tree, as "section.key".
function leaves(tree: unknown, prefix = ""): string[] {
  if (typeof tree !== "object" || tree === null) return [prefix];
  return Object.entries(tree).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

describe("deepMerge", () => {
  it.each<[string, unknown, unknown, unknown]>([
    ["no override gives the base", { a: 1 }, undefined, { a: 1 }],
    ["records merge key by key", { a: { x: 1, y: 2 }, b: 3 }, { a: { y: 9 } }, { a: { x: 1, y: 9 }, b: 3 }],
    ["an empty text replaces", { a: "x" }, { a: "" }, { a: "" }],
    ["lists are replaced whole", { a: [1, 2, 3] }, { a: [4] }, { a: [4] }],
    ["absent values are skipped", { a: "x" }, { a: undefined }, { a: "x" }],
    ["a text over a record replaces it", { a: { x: 1 } }, { a: "t" }, { a: "t" }],
    ["null as the whole override gives the base", { a: 1 }, null, { a: 1 }],
    ["a record over a text replaces it", "t", { a: 1 }, { a: 1 }],
  ])("%s", (_name, base, override, want) => {
    expect(deepMerge(base, override)).toEqual(want);
  });

  it("leaves the base untouched", () => {
    const base = { a: { x: 1 } };
    deepMerge(base, { a: { x: 2 } });
    expect(base).toEqual({ a: { x: 1 } });
  });
});

describe("dictionaries", () => {
  it.each([
    ["en", en],
    ["fr", en],
    ["pt-br", en],
    [undefined, en],
  ])("%j gives English", (locale, want) => {
    expect(dictionaryFor(locale)).toBe(want);
  });

  it("Portuguese has the English shape and a text for every English key", () => {
    expect(leaves(ptBR).sort()).toEqual(leaves(en).sort());
    for (const path of leaves(dictionaryFor("pt-BR"))) {
      const text = path.split(".").reduce<unknown>((t, k) => (t as Record<string, unknown>)[k], dictionaryFor("pt-BR"));
      expect(typeof text, path).toBe("string");
      expect(text, path).not.toBe("");
    }
  });

  // The keys the views read, by area; a missing one would show nothing.
  const DESKTOP_KEYS = `loading pinAria pinOn pinOff closeAria signOutAria
    signInHeading signInLead email emailPlaceholder password passwordPlaceholder signIn signingIn forgotPassword
    forgotEmailFirst resetSent continueWithGoogle openingBrowser
    youFallback teamFallback roleFallback roleOwner roleAdmin roleDirector roleManager roleMember
    online offline onlineSwitchOn onlineSwitchOff onlineTitleOn onlineTitleOff
    currentlyOn onThisTaskSuffix noTaskSelected sessionActivityLabel sessionActive sessionIdle sessionToday
    sessionTaskActivity durationJustNow
    changeTask pickATask manualSubmitAria loadingSuggestions suggested allAssigned untitled reasonFrequent
    reasonAssigned searchPlaceholder searching searchPartial searchResults createCustom notYours assignPrompt
    assignAndTrack justTrack assignCancel noTasksHint clearCurrent
    taskDone taskPauseForLater moreTaskActions stopChoiceTitle stopChoiceTitleGeneric stopChoiceBack
    stopChoiceMoveTo stopChoiceLeave stopChoiceCancel openIssue
    quickActions focusMode inMeeting away awayReasonHeading awayReasonPlaceholder awayReasonSet awayReasonPrefix
    yourTeam onlineCount soloTeam teammateStatusOffline teammateLastSeen teammateLastSeenJustNow
    teammateInMeeting teammateFocusing teammateIdle teammateIdleJustNow teammateStatusAway
    openDashboard widgetToggleAria widgetToggleTitle standupOpen
    standupTitle standupBack standupYesterday standupToday standupBlockers standupYesterdayPlaceholder
    standupTodayPlaceholder standupBlockersPlaceholder standupSuggest standupSave standupSaving standupSaved
    widgetNoTask widgetTeamTitle widgetTeamToggleAria widgetSolo widgetNoOnline widgetNoTeammateTask widgetHide
    awayReturnTitle awayReturnKeep awayReturnDiscard
    auditTitle auditExport auditIntro auditColType auditColWhen auditEmpty
    updateChecking updateUpToDate updateDownloading updateReadyTitle updateRestartNow updateLater updateFailed
    updateNotifyTitle updateNotifyBody`.split(/\s+/);

  it("holds exactly the keys the views read", () => {
    const want = [
      "common.or",
      "topbarMenu.language",
      ...DESKTOP_KEYS.map((k) => `desktop.${k}`),
      ...["lunch", "break", "meeting", "call", "errand", "sick"].map((k) => `desktop.awayReasons.${k}`),
    ];
    expect(leaves(en).sort()).toEqual(want.sort());
  });

  it("keeps the away reasons in their order", () => {
    expect(Object.keys(dictionaryFor("pt-BR").desktop.awayReasons)).toEqual([
      "lunch", "break", "meeting", "call", "errand", "sick",
    ]);
    expect(Object.values(dictionaryFor("pt-BR").desktop.awayReasons)).toEqual([
      "Almoço", "Pausa", "Em uma reunião", "Em uma ligação", "Resolvendo algo", "De licença médica",
    ]);
  });

  // The views' literal English fallbacks stand for these keys in every locale.
  it.each(["taskPaused", "taskPausedPrompt", "taskPausedResume"])("%s is in neither dictionary", (key) => {
    for (const locale of ["en", "pt-BR"]) expect(key in dictionaryFor(locale).desktop, locale).toBe(false);
  });

  it.each<[string, string, string]>([
    ["awayReasonPrefix", "Away ·", "Ausente ·"],
    ["updateReadyTitle", "Update {version} is ready", "Atualização {version} pronta"],
    ["widgetTeamTitle", "{online} of {total} active", "{online} de {total} ativos"],
    ["assignPrompt", "“{title}” isn’t assigned to you.", "“{title}” não está atribuída a você."],
    ["stopChoiceTitle", "Stop {key} — update its status?", "Parar {key} — atualizar o status?"],
    ["updateChecking", "Checking for updates…", "Procurando atualizações…"],
    ["updateFailed", "Update check failed — we'll try again later.", "Falha ao verificar atualizações — tentaremos de novo mais tarde."],
    ["auditEmpty", "No events yet.", "Nenhum evento ainda."],
    ["auditTitle", "Local audit log", "Log de auditoria local"],
    ["updateNotifyBody", "Version {version} downloaded. Restart Corvane to apply it.", "Versão {version} baixada. Reinicie o Corvane para aplicá-la."],
    ["roleOwner", "owner", "dono"],
    ["widgetNoOnline", "No teammates online", "Nenhum colega online"],
    ["awayReturnKeep", "Keep", "Manter"],
  ])("%s reads as written in both locales", (key, english, portuguese) => {
    const pick = (l: string) => (dictionaryFor(l).desktop as Record<string, unknown>)[key];
    expect(pick("en")).toBe(english);
    expect(pick("pt-BR")).toBe(portuguese);
  });

  it("keeps the placeholders word for word in Portuguese", () => {
    const names = (t: string) => (t.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();
    const pt = dictionaryFor("pt-BR").desktop as Record<string, unknown>;
    for (const [key, text] of Object.entries(en.desktop))
      if (typeof text === "string") expect(names(pt[key] as string), key).toEqual(names(text));
  });
});
