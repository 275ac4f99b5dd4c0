// The menu bridge inside the root view: every push runs on the first render
// and again when one of its inputs or `menuGeneration` changes; the
// `menu-event` listener is registered once and reads the latest inputs and
// actions at each click.

import { useEffect, useRef, useState } from "react";
import { WINDOW_EVENTS, listenEvent } from "../host";
import { MenuBridge, type MenuActions, type MenuInputs } from "./menuBridge";

export function useMenuBridge(
  inputs: MenuInputs,
  actions: MenuActions,
  language: string,
  t: (key: string) => string,
): MenuBridge {
  const bridgeRef = useRef<MenuBridge | null>(null);
  bridgeRef.current ??= new MenuBridge();
  const bridge = bridgeRef.current;
  const [generation, setGeneration] = useState(bridge.menuGeneration);

  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    let live = true;
    void bridge.pushMenuLabels(tRef.current).then((ok) => {
      if (ok && live) setGeneration(bridge.menuGeneration);
    });
    return () => {
      live = false;
    };
  }, [bridge, language]);

  const i = inputs;
  // The states read the counts only as "any held": frames arriving live change
  // the counts with every drawing, and must not resend the states each time.
  const holdsFrames = i.frameCount > 0;
  const holdsMessages = i.messageCount > 0;
  useEffect(
    () => bridge.pushMenuStates(inputsRef.current),
    [
      bridge,
      generation,
      holdsFrames,
      holdsMessages,
      i.messagesOnlySource,
      i.active,
      i.loggers.length,
      i.hostPortValid,
      i.mode,
      i.updateInstalling,
      i.siteLinks,
    ],
  );
  useEffect(() => bridge.syncThemeMenu(i.theme), [bridge, generation, i.theme]);
  useEffect(() => bridge.syncLanguageMenu(i.locale), [bridge, generation, i.locale]);
  useEffect(() => bridge.pushQualityTestCheck(i.showQualityTest), [bridge, generation, i.showQualityTest]);
  useEffect(() => bridge.pushRecentFilesMenu(i.recentFiles), [bridge, generation, i.recentFiles]);
  useEffect(() => bridge.pushPluginsMenu(i.plugins, i.failedPlugins), [bridge, generation, i.plugins, i.failedPlugins]);
  useEffect(
    () => bridge.pushConnectionsMenu(inputsRef.current),
    [bridge, generation, i.loggers, i.active, i.hostPortValid, i.mode],
  );

  useEffect(() => {
    const registered = listenEvent<string>(WINDOW_EVENTS.menuEvent, (e) => {
      if (typeof e.payload !== "string") return;
      void bridge.handleMenuEvent(e.payload, inputsRef.current, actionsRef.current);
    }).catch((err: unknown) => {
      console.error("Failed to register native menu listener:", err);
      return null;
    });
    return () => {
      void registered.then((unlisten) => {
        if (!unlisten) return;
        try {
          unlisten();
        } catch (err) {
          console.error("Failed to remove native menu listener:", err);
        }
      });
    };
  }, [bridge]);

  return bridge;
}
