// The native side's records as the front end writes them into commands and reads them out of
// events: the in-session vocabulary, the connect arguments and the event payloads. Field names
// are the wire's (snake_case); numbers are plain JavaScript numbers.

// ---- Input -------------------------------------------------------------------------------------

/** The key codes the host understands; anything else travels as "Unknown". */
export const KEY_CODES = [
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((c) => `Key${c}`),
  ...'0123456789'.split('').map((d) => `Digit${d}`),
  'Space',
  'Enter',
  'Tab',
  'Backspace',
  'Escape',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Delete',
  'Insert',
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
  'CapsLock',
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
  'Minus',
  'Equal',
  'BracketLeft',
  'BracketRight',
  'Semicolon',
  'Quote',
  'Backquote',
  'Backslash',
  'Slash',
  'Comma',
  'Period',
  'PrintScreen',
  'Unknown'
] as const;

export type KeyCode = string;

const keyCodeSet: ReadonlySet<string> = new Set(KEY_CODES);

/** The key code for a DOM `KeyboardEvent.code`: the same text when the host knows it, else "Unknown". */
export function toKeyCode(code: string): KeyCode {
  return keyCodeSet.has(code) ? code : 'Unknown';
}

export interface KeyModifiers {
  shift: boolean;
  ctrl: boolean;
  alt: boolean;
  meta: boolean;
}

export type MouseButtonKind = 'left' | 'right' | 'middle' | 'back' | 'forward' | 'unknown';

/** One input event; `x` and `y` are fractions 0 to 1 of the picture. */
export type InputEvent =
  | { kind: 'MouseMove'; x: number; y: number }
  | { kind: 'MouseButton'; button: MouseButtonKind; pressed: boolean; x: number; y: number }
  | { kind: 'MouseScroll'; dx: number; dy: number; x: number; y: number }
  | { kind: 'Key'; key: KeyCode; pressed: boolean; mods: KeyModifiers; repeat: boolean }
  | { kind: 'TypeChar'; text: string }
  | { kind: 'SetClipboardFiles'; paths: string[] };

// ---- Host control -------------------------------------------------------------------------------

export type Quality = 'low' | 'medium' | 'high';

export const SYSTEM_PANELS = [
  'display_settings',
  'taskbar_settings',
  'network_adapters',
  'network_advanced',
  'wifi_settings',
  'system_properties',
  'device_manager',
  'about_system',
  'computer_management',
  'services',
  'event_viewer',
  'task_manager',
  'disk_management',
  'programs_and_features',
  'windows_update',
  'work_or_school',
  'group_policy'
] as const;

export type SystemPanel = (typeof SYSTEM_PANELS)[number];

export type HostControlCmd =
  | { kind: 'send_ctrl_alt_del' }
  | { kind: 'force_keyframe' }
  | { kind: 'lock_workstation' }
  | { kind: 'reboot' }
  | { kind: 'shutdown' }
  | { kind: 'logoff_active_session' }
  | { kind: 'request_control' }
  | { kind: 'set_input_disabled'; disabled: boolean }
  | { kind: 'set_blackout'; enabled: boolean }
  | { kind: 'set_wallpaper_removed'; removed: boolean }
  | { kind: 'set_show_host_cursor'; shown: boolean }
  | { kind: 'set_quality'; quality: Quality }
  | { kind: 'set_paused'; paused: boolean }
  | { kind: 'set_display_resolution'; width: number; height: number }
  | { kind: 'set_capture_scale'; width: number; height: number }
  | { kind: 'set_monitor'; id: string }
  | { kind: 'open_system_panel'; panel: SystemPanel }
  | { kind: 'grant_control'; viewer_id: number }
  | { kind: 'deny_control'; viewer_id: number }
  | { kind: 'admit_viewer'; viewer_id: number; allow: boolean };

export type HostControlKind = HostControlCmd['kind'];

// ---- File operations -----------------------------------------------------------------------------

export type FileOp =
  | { kind: 'ListDir'; path: string; show_hidden: boolean }
  | { kind: 'GetHomeDir' }
  | { kind: 'MakeDir'; path: string }
  | {
      kind: 'StartUpload';
      transfer_id: number;
      dest_path: string;
      total_size: number;
      mtime_unix_seconds: number;
      resume_from_offset: number | null;
    }
  | { kind: 'FinalizeUpload'; transfer_id: number }
  | { kind: 'StartDownload'; transfer_id: number; src_path: string; resume_from_offset: number | null }
  | { kind: 'CancelTransfer'; transfer_id: number }
  | { kind: 'CreateClipboardPasteDir' }
  | {
      kind: 'ListDirRecursive';
      path: string;
      show_hidden: boolean;
      max_entries: number | null;
      max_depth: number | null;
    }
  | { kind: 'Delete'; paths: string[] }
  | { kind: 'Copy'; src_paths: string[]; dest_dir: string }
  | { kind: 'Rename'; from_path: string; to_path: string };

export interface FileOpRequest {
  request_id: number;
  op: FileOp;
}

export type DirEntryKind = 'File' | 'Directory' | 'Symlink' | 'Other';

export interface DirEntry {
  name: string;
  kind: DirEntryKind;
  size: number;
  modified_unix_seconds: number;
  is_hidden: boolean;
  is_readonly: boolean;
}

export interface RecursiveDirEntry {
  /** The path below the listed folder, its parts joined with "/". */
  rel_path: string;
  kind: DirEntryKind;
  size: number;
  modified_unix_seconds: number;
  is_hidden: boolean;
  is_readonly: boolean;
}

export type FileOpErrorCode = 'NotFound' | 'PermissionDenied' | 'AlreadyExists' | 'NotADirectory' | 'Other';

export type FileOpResult =
  | { kind: 'ListDir'; path: string; entries: DirEntry[] }
  | { kind: 'GetHomeDir'; path: string }
  | { kind: 'MakeDir'; path: string }
  | { kind: 'UploadStarted'; transfer_id: number; resume_offset: number }
  | { kind: 'UploadFinalized'; transfer_id: number }
  | { kind: 'DownloadStarted'; transfer_id: number; total_size: number; mtime_unix_seconds: number }
  | { kind: 'Cancelled'; transfer_id: number }
  | { kind: 'ClipboardPasteDir'; dir: string }
  | { kind: 'ListDirRecursive'; path: string; entries: RecursiveDirEntry[]; truncated: boolean }
  | { kind: 'Deleted'; count: number }
  | { kind: 'Copied'; count: number }
  | { kind: 'Renamed'; path: string }
  | { kind: 'Error'; code: FileOpErrorCode; message: string }
  | { kind: 'Unknown' };

export interface ClipboardFileEntry {
  name: string;
  /** The path on the host. */
  path: string;
  size: number;
}

// ---- Host notices ------------------------------------------------------------------------------

export interface DisplayMode {
  width: number;
  height: number;
}

export interface MonitorInfo {
  id: string;
  name: string;
  width: number;
  height: number;
  is_primary?: boolean;
  is_selected?: boolean;
  available_modes?: DisplayMode[];
}

// ---- Connect arguments ---------------------------------------------------------------------------

export type ConnectArgs =
  | { mode: 'ticket'; org_id: string; device_id: string }
  | {
      mode: 'code';
      code: string;
      password: string;
      relay_addr: string;
      relay_tls_fingerprint?: string;
      viewer_user_id?: string;
      viewer_org_id?: string;
    };

/** The video message on a session's `onVideo` channel. */
export interface VideoMessage {
  data_b64: string;
  keyframe: boolean;
  pts_us: number;
}

// ---- Account -------------------------------------------------------------------------------------

export interface AuthState {
  logged_in: boolean;
  email: string | null;
  conductor_url: string;
  token: string | null;
}

export interface NativeWsInfo {
  /** 0 when the frame server could not bind at start. */
  port: number;
  token: string;
}
