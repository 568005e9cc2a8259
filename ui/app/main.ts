// Page entry: choose the transport of the shell we run in, then show the app.
// The check pages stay reachable under their own addresses.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { getBridge, setBridgeTransport } from "../bridge";
import { HttpTransport } from "../bridge/transport-http";
import { webkitTransport } from "../bridge/transport-webkit";
import type { AppStart } from "../screens/shell/app-services";
import { StartGate } from "../screens/shell/start-gate";
import { runBenchPage } from "../screens/start/bench";
import { runBusCheck } from "../screens/start/bus-check";
import { runDocumentsBench } from "../screens/start/documents-bench";
import { runDownloadBench } from "../screens/start/download-bench";
import { runEscapeCheck } from "../screens/start/escape-check";
import { runSendBench } from "../screens/start/send-bench";
import { renderStartPage } from "../screens/start/start-page";
import { startServices } from "./start-services";

setBridgeTransport(webkitTransport() ?? new HttpTransport());

const root = document.getElementById("root");
if (root) {
  const bridge = getBridge();
  const start = () => startServices({ bridge });
  const showApp = (begin: AppStart = start) => createRoot(root).render(createElement(StartGate, { start: begin }));
  const pages: Record<string, () => Promise<void>> = {
    "#bench": () => runBenchPage(root, bridge),
    "#escape-check": () => runEscapeCheck(root),
    "#bus-check": () => runBusCheck(root, bridge),
    "#send-bench": () => runSendBench(start, showApp),
    "#documents-bench": () => runDocumentsBench(bridge, start),
    "#download-bench": () => runDownloadBench(bridge),
    "#system": () => renderStartPage(root, bridge),
  };
  const page = pages[location.hash];
  if (page) void page();
  else showApp();
}
