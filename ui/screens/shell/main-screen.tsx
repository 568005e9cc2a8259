// The main window: sidebar, the page in the main area and the overlays.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { ChatExporter, SETTING_SELECTED_MODEL, SETTING_SETUP_COMPLETE, exportSink, isModelId, type ModelId, type Thread } from "../../data";
import { PROFILES } from "../../inference";
import { ChatScreen } from "../chat/chat-screen";
import { dropAdmission } from "../chat/attachments";
import { useAttachments } from "../chat/use-attachments";
import { useChat } from "../chat/use-chat";
import { sourcesLoader } from "../chat/sources";
import { attachmentFiles } from "./ports";
import type { DiagnosisAction } from "../../inference";
import type { AppServices } from "./app-services";
import { Deletions } from "./deletions";
import { ModelPopover, type ProAvailability } from "./model-chooser";
import { CLOSED, navReducer, shortcutOf } from "./navigation";
import { ModelActions } from "../../models/model-actions";
import { ModelsPage } from "../models/models-page";
import { SettingsDialog } from "../settings/settings-dialog";
import { tabOf } from "../settings/settings-texts";
import { SearchPalette } from "./search-palette";
import { ChatListReads, keepUnchanged, localMidnight, withNewChat } from "./history-groups";
import { Sidebar } from "./sidebar";
import { useStableCallbacks } from "./stable-callbacks";
import { useToast } from "./toast";

const COULD_NOT_CHANGE = "Velmora could not save that change. Try again.";

export interface MainScreenProps {
  services: AppServices;
  crashNotice: string | null;
  restart(): Promise<void>;
}

export function MainScreen({ services, crashNotice, restart }: MainScreenProps) {
  const [initialModel, setInitialModel] = useState<ModelId | null>(null);
  useEffect(() => {
    void (async () => {
      const chosen = await services.stores.settings.get(SETTING_SELECTED_MODEL, isModelId).catch(() => null);
      let model: ModelId = "core";
      if (chosen === "pro" && (await services.engine.isAutoSelectable("pro").catch(() => false)) && (await proInstalled(services))) model = "pro";
      setInitialModel(model);
    })();
  }, [services]);
  if (initialModel === null) return <div className="gate" aria-busy="true" />;
  return <Main services={services} crashNotice={crashNotice} restart={restart} initialModel={initialModel} />;
}

async function proInstalled(services: AppServices): Promise<boolean> {
  const paths = [services.modelPaths.model("pro"), services.modelPaths.projector("pro")];
  const found = await Promise.all(paths.map((p) => services.fs.exists(p).catch(() => false)));
  return found.every(Boolean);
}

function Main({ services, crashNotice, restart, initialModel }: MainScreenProps & { initialModel: ModelId }) {
  const toast = useToast();
  const store = services.stores.conversations;
  const [nav, go] = useReducer(navReducer, { page: "chat", overlays: CLOSED });
  const [threads, setThreads] = useState<Thread[]>([]);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [pro, setPro] = useState<ProAvailability>({ installed: false, enoughMemory: false });
  const [composerText, setComposerText] = useState("");
  // Every opening of the palette starts it afresh (empty query, first row).
  const [paletteOpening, setPaletteOpening] = useState(0);
  const openPalette = useCallback(() => {
    setPaletteOpening((n) => n + 1);
    go({ type: "open", overlay: "palette" });
  }, []);

  const reads = useMemo(() => new ChatListReads(), []);
  const refresh = useCallback(() => {
    const read = reads.begin();
    // A failed reload leaves the list as it was.
    void store.listThreads({ favoritesFirst: true }).then(
      (next) => {
        const shown = reads.landed(read, next);
        if (shown) setThreads((prev) => keepUnchanged(prev, shown));
      },
      () => undefined,
    );
  }, [store, reads]);
  const sources = useMemo(() => sourcesLoader(services.stores.documents), [services]);
  // A chat the window just made is listed from what the send knows; the list is read
  // again when the answer ends. Reading a long list here would hold up the first word.
  const listMade = useCallback(
    (chat: { id: string; title: string }) => {
      const at = Date.now();
      reads.listed(chat, at);
      setThreads((prev) => withNewChat(prev, chat, at));
    },
    [reads],
  );
  const chat = useChat(services, initialModel, crashNotice, refresh, sources, listMade);
  const deletions = useMemo(() => new Deletions(store), [store]);
  // One per run of the services: a download started on the Models page goes on while other pages show.
  const modelActions = useMemo(
    () =>
      new ModelActions({
        catalog: services.library.catalog,
        downloads: services.library.downloads,
        engine: services.engine,
        fs: services.fs,
        modelsDir: services.dirs.models,
        paths: services.modelPaths,
        totalMemoryBytes: () => services.device.totalMemoryBytes(),
        freeStorageBytes: () => services.native.freeBytes(services.dirs.base),
        firstRunBytes: services.library.firstRunBytes,
      }),
    [services],
  );
  useEffect(() => () => modelActions.dispose(), [modelActions]);
  const files = useMemo(() => attachmentFiles(services.native, services.dirs.attachments), [services]);
  // The message being written keeps its attachments while another page is shown.
  const attachments = useAttachments({ native: services.native, reader: services.reader, files, toast });
  const [dragOver, setDragOver] = useState(false);

  // Files dropped on the window join the message, the chat page in front.
  const where = useRef({ temporary: chat.view.temporary, add: attachments.add });
  where.current = { temporary: chat.view.temporary, add: attachments.add };
  useEffect(() => {
    const native = services.native;
    const unsubscribe = [
      native.onDragOver(setDragOver),
      native.onFilesDropped((paths) => {
        setDragOver(false);
        void (async () => {
          let picked;
          try {
            picked = await native.importDropped(paths);
          } catch {
            toast("Velmora could not add those files. Try again.");
            return;
          }
          go({ type: "go", page: "chat" });
          const { temporary, add } = where.current;
          const { admitted, toast: said } = dropAdmission(picked, { documents: !temporary, temporary });
          if (said) toast(said);
          // What stays out was copied all the same: its copy goes.
          for (const f of picked) if (!admitted.includes(f)) void files.discard(f.path).catch(() => undefined);
          add(admitted);
        })();
      }),
    ];
    // A file dropped on the page itself must never replace it (the browser's own drop).
    const keep = (e: DragEvent) => e.preventDefault();
    document.addEventListener("dragover", keep);
    document.addEventListener("drop", keep);
    return () => {
      for (const u of unsubscribe) void u.then((off) => off(), () => undefined);
      document.removeEventListener("dragover", keep);
      document.removeEventListener("drop", keep);
    };
  }, [services, files, toast]);

  useEffect(() => {
    void deletions.purgeAll().then(refresh);
    return () => deletions.dispose();
  }, [deletions, refresh]);
  useEffect(() => {
    if (!reads.openedListed(chat.view.threadId)) refresh();
  }, [refresh, reads, chat.view.threadId]);
  useEffect(() => {
    void (async () => {
      const total = await services.device.totalMemoryBytes().catch(() => null);
      setPro({ installed: await proInstalled(services), enoughMemory: total !== null && total >= PROFILES.pro.minReportedMemoryBytes });
    })();
  }, [services, nav.overlays.modelPopover]);

  // The menus overlay is the open chat-row menu.
  useEffect(() => {
    if (!nav.overlays.menus && menuFor !== null) setMenuFor(null);
  }, [nav.overlays.menus, menuFor]);
  const openMenu = (id: string | null) => {
    setMenuFor(id);
    go(id === null ? { type: "close", overlay: "menus" } : { type: "open", overlay: "menus" });
  };

  const newChat = useCallback(() => {
    setComposerText("");
    attachments.removeAll();
    go({ type: "go", page: "chat" });
    void chat.open(null, false);
  }, [chat, attachments]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = shortcutOf(e);
      if (s === null) return;
      if (s === "escape") {
        // A field that undoes its own edit on Escape (renaming) keeps the key to itself.
        if (!(e.target instanceof Element && e.target.closest("[data-own-escape]"))) go({ type: "escape" });
        return;
      }
      e.preventDefault();
      if (s === "new_chat") newChat();
      else if (s === "search") openPalette();
      else go({ type: "openSettings", tab: "general" });
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [newChat, openPalette]);

  // Popovers close on a press anywhere outside an element marked as floating.
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (e.target instanceof Element && e.target.closest("[data-floating]")) return;
      go({ type: "close", overlay: "modelPopover" });
      go({ type: "close", overlay: "attachMenu" });
      go({ type: "close", overlay: "menus" });
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, []);

  const chooseModel = useCallback(
    async (id: ModelId, quiet = false) => {
      chat.setModel(id);
      go({ type: "close", overlay: "modelPopover" });
      await services.stores.settings.set(SETTING_SELECTED_MODEL, id).catch(() => undefined);
      await services.engine.clearCrash(id).catch(() => undefined);
      if (!quiet) toast(`Using ${PROFILES[id].label}`);
    },
    [chat, services, toast],
  );

  const exportChat = async (t: Thread) => {
    const outcome = await new ChatExporter(store, exportSink(services.native)).one(t.id);
    if (outcome.ok) toast(`Exported “${outcome.title}”`);
    else toast(outcome.reason === "nothing" ? "There is nothing to export in this chat" : "That chat could not be exported");
  };

  // A store failure is said once and the list read again, so it shows what is really stored.
  const change = async (work: () => Promise<void>, failure: string) => {
    try {
      await work();
    } catch (e) {
      console.error(e);
      toast(failure);
    }
    refresh();
  };

  const deleteChat = (t: Thread) =>
    change(async () => {
      await deletions.delete(t.id);
      if (t.id === chat.view.threadId) void chat.open(null, false);
      toast("Chat deleted", {
        label: "Undo",
        run: () => void change(() => deletions.undo(t.id), COULD_NOT_CHANGE),
      });
    }, "That chat could not be deleted");

  const openChat = (id: string) => {
    go({ type: "go", page: "chat" });
    void change(() => chat.open(id), "That chat could not be opened");
  };

  const runAction = async (action: DiagnosisAction) => {
    switch (action) {
      case "check_files": {
        go({ type: "go", page: "models" });
        toast((await modelActions.verify(chat.view.modelId)).message);
        return;
      }
      case "reinstall":
        await services.stores.settings.set(SETTING_SETUP_COMPLETE, false).catch(() => undefined);
        toast("Setup opens the next time you start Velmora");
        await restart();
        return;
      case "switch_to_core":
        await chooseModel("core", true);
        chat.retry("core");
        return;
      case "lower_context":
        await chat.lowerContext().catch(() => undefined);
        chat.retry();
        return;
      default:
        chat.retry();
    }
  };

  // The sidebar is drawn again only when what it shows changes, not for every word of an answer.
  const sidebarActions = useStableCallbacks({
    onMenu: openMenu,
    onNewChat: newChat,
    onSearch: openPalette,
    onModels: () => go({ type: "go", page: "models" }),
    onSettings: () => go({ type: "openSettings", tab: "general" }),
    onOpen: openChat,
    onRename: (t: Thread, title: string) =>
      void change(async () => {
        await store.renameThread(t.id, title);
        toast("Renamed");
      }, COULD_NOT_CHANGE),
    onPin: (t: Thread) =>
      void change(async () => {
        await store.setFavorite(t.id, !t.favorite);
        toast(t.favorite ? "Unpinned" : "Pinned to top");
      }, COULD_NOT_CHANGE),
    onExport: (t: Thread) => void exportChat(t),
    onDelete: (t: Thread) => void deleteChat(t),
  });

  return (
    <div className="window">
      <Sidebar threads={threads} day={localMidnight(Date.now())} openThreadId={chat.view.threadId} menuFor={menuFor} {...sidebarActions} />
      <main className="main">
        {nav.page === "chat" ? (
          <ChatScreen
            chat={chat}
            services={services}
            attachments={attachments}
            files={files}
            text={composerText}
            setText={setComposerText}
            modelPopover={nav.overlays.modelPopover}
            toggleModelPopover={() => go({ type: "toggle", overlay: "modelPopover" })}
            popover={<ModelPopover current={chat.view.modelId} pro={pro} onChoose={(id) => void chooseModel(id)} onManage={() => go({ type: "go", page: "models" })} />}
            onTemporary={(on) => {
              setComposerText("");
              attachments.removeAll();
              void chat.open(null, on);
              toast(on ? "Temporary chat is on" : "Temporary chat is off");
            }}
            onAction={(a) => void runAction(a)}
            source={nav.overlays.source}
            onSource={(s) => go(s ? { type: "openSource", source: s } : { type: "close", overlay: "source" })}
          />
        ) : nav.page === "models" ? (
          <ModelsPage
            actions={modelActions}
            current={chat.view.modelId}
            onUse={chooseModel}
            toast={toast}
            onBack={() => go({ type: "go", page: "chat" })}
          />
        ) : null}
      </main>
      {dragOver && (
        <div className="drop-overlay" role="status">
          Drop to add to this chat
        </div>
      )}
      {nav.overlays.palette && (
        <SearchPalette key={paletteOpening} store={store} onClose={() => go({ type: "close", overlay: "palette" })} onOpen={openChat} />
      )}
      {nav.overlays.settings !== null && (
        <SettingsDialog
          services={services}
          tab={tabOf(nav.overlays.settings)}
          onTab={(tab) => go({ type: "openSettings", tab })}
          onClose={() => go({ type: "close", overlay: "settings" })}
          onChatsDeleted={() => {
            // The dialog stays open over a new, empty chat.
            setComposerText("");
            attachments.removeAll();
            void chat.open(null, false).then(refresh, refresh);
          }}
          restart={restart}
        />
      )}
    </div>
  );
}
