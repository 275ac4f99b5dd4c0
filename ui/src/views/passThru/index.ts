// Pass-thru views: the adapter picker, the connection tab, the connect
// progress and the Send Frames dialog.

export { AdapterPicker, AdapterPickerDialog } from "./adapterPicker";
export type { AdapterPickerProps, AdapterPickerDialogProps } from "./adapterPicker";
export { useRecentAdapters } from "./recentAdapters";
export { J2534ProgressDialog } from "./progressDialog";
export type { J2534ProgressDialogProps } from "./progressDialog";
export { PassThruTab } from "./passThruTab";
export type { PassThruInputs, PassThruTabProps } from "./passThruTab";
export { SendFramesDialog } from "./sendFramesDialog";
export type { SendFramesDialogProps } from "./sendFramesDialog";
export { createSendDialogStorage } from "./sendDialogStore";
export type { SendDialogStorage } from "./sendDialogStore";
export { passThruTexts } from "./texts";
