// A test that is not about first-run setup starts where a user who finished it
// would: the app's own services, run once from Node on the same data folder and
// keyring, store the setting that setup stores at its end.
import { SETTING_SETUP_COMPLETE } from "../../ui/data";
import { startServices } from "../../ui/app/start-services";
import { startHost, type RunningHost } from "./host";
import { connectBridge } from "./node-transport";

export async function markSetupDone(host: RunningHost): Promise<void> {
  const { bridge, transport } = connectBridge(host);
  try {
    const outcome = await startServices({ bridge, page: null });
    if (!outcome.ok) throw new Error(`the app's data could not be opened: ${outcome.reason}`);
    try {
      await outcome.services.stores.settings.set(SETTING_SETUP_COMPLETE, true);
    } finally {
      await outcome.services.dispose();
    }
  } finally {
    transport.close();
  }
}

/** The same for an app data folder no host runs on yet (the window's). */
export async function markSetupDoneIn(localAppData: string): Promise<void> {
  const host = await startHost({ LOCALAPPDATA: localAppData });
  try {
    await markSetupDone(host);
  } finally {
    await host.stop();
  }
}
