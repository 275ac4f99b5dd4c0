// The texts of a message's main line, computed without a canvas.

import type { TransportMessage } from "../../engine";
import { CELL_INSET, formatSeconds, type CellText } from "../frameTable";
import { dataCellText, formatMessageId, formatRxId } from "./format";
import { MessageColumn } from "./layout";

export interface MessageCellContext {
  baseTimestamp: number;
  /** Left edge of each column (the row's cell cursor). */
  starts: readonly number[];
  widths: readonly number[];
  /** Canvas width, for the data cell's clip. */
  width: number;
}

export interface MessageCellText extends CellText {
  /** Width the text is clipped to, when it is. */
  clip?: number;
}

const hex2 = (b: number) => (b & 0xff).toString(16).toUpperCase().padStart(2, "0");

export function messageRowCells(
  storeIndex: number,
  m: TransportMessage,
  dataUnfolded: boolean,
  c: MessageCellContext,
): MessageCellText[] {
  const { starts, widths } = c;
  const left = (col: number) => starts[col] + CELL_INSET;
  const right = (col: number) => starts[col] + widths[col] - CELL_INSET;
  const centre = (col: number) => starts[col] + widths[col] / 2;
  const kline = m.transportProtocol === "kline";
  const request = m.direction === "request";
  const dataStart = starts[MessageColumn.Data];
  return [
    { text: String(storeIndex + 1), x: right(MessageColumn.Index), align: "right", color: "table-index" },
    {
      text: formatSeconds(m.timestamp_us, c.baseTimestamp),
      x: right(MessageColumn.Time),
      align: "right",
      color: "table-timestamp",
    },
    { text: formatMessageId(m.txId, kline), x: left(MessageColumn.TxId), align: "left", color: "table-id-extended" },
    {
      text: kline ? formatMessageId(m.rxId, true) : formatRxId(m),
      x: left(MessageColumn.RxId),
      align: "left",
      color: "table-id-rx",
    },
    {
      text: m.extendedAddr === undefined ? "\u2013" : hex2(m.extendedAddr),
      x: centre(MessageColumn.Cea),
      align: "center",
      color: "table-cea",
    },
    {
      text: request ? "REQ" : "RES",
      x: centre(MessageColumn.Dir),
      align: "center",
      color: request ? "table-direction-request" : "table-direction-response",
    },
    { text: String(m.data.length), x: centre(MessageColumn.Len), align: "center", color: "table-length" },
    {
      text: dataCellText(m.data, dataUnfolded),
      x: dataStart + CELL_INSET,
      align: "left",
      color: "table-data",
      clip: Math.max(0, c.width - dataStart - 8),
    },
  ];
}
