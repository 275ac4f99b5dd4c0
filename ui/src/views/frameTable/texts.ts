// Texts of the frame table and the go-to dialog, in the shape of the
// translation tables (handed to the i18n set-up with the other views' texts).

export const frameTableTexts = {
  en: {
    frame_table: {
      title: "Bus Frames",
      count: "{{filtered}} / {{total}} frames",
      delta_label: "Δt:",
      selected_frame: "Frame #{{index}}",
      columns: {
        index: "#",
        time: "Time",
        id: "ID",
        ext: "Ext",
        chk: "CHK",
        fd: "FD",
        mode: "Mode",
        dlc: "DLC",
        data: "Data",
        ascii: "ASCII",
      },
      empty: {
        no_frames: "No frames received",
        no_match: "No frames match filter",
      },
      fast_scroll: {
        title: "Scrolling",
        range: "{{start}}-{{end}} / {{total}} frames",
      },
      ext_yes: "Y",
      ext_no: "N",
    },
    goto: {
      frame_title: "Go to Frame",
      message_title: "Go to Message",
      placeholder_frame: "Frame number (1–{{max}})",
      placeholder_message: "Message number (1–{{max}})",
      go: "Go",
    },
  },
  de: {
    frame_table: {
      title: "Bus-Nachrichten",
      count: "{{filtered}} / {{total}} Frames",
      delta_label: "Δt:",
      selected_frame: "Nachricht #{{index}}",
      columns: {
        index: "#",
        time: "Zeit",
        id: "ID",
        ext: "Ext",
        chk: "CHK",
        fd: "FD",
        mode: "Modus",
        dlc: "DLC",
        data: "Daten",
        ascii: "ASCII",
      },
      empty: {
        no_frames: "Keine Frames empfangen",
        no_match: "Keine Frames passen zum Filter",
      },
      fast_scroll: {
        title: "Scrollen",
        range: "{{start}}-{{end}} / {{total}} Frames",
      },
      ext_yes: "J",
      ext_no: "N",
    },
    goto: {
      frame_title: "Gehe zu Frame",
      message_title: "Gehe zu Nachricht",
      placeholder_frame: "Frame-Nummer (1–{{max}})",
      placeholder_message: "Nachrichtennummer (1–{{max}})",
      go: "Los",
    },
  },
} as const;
