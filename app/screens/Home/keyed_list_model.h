// KeyedListModel: a list model whose rows carry a unique key. A new list is applied as the
// removals, insertions, moves and changes that turn the old one into it, never as a reset, so
// views keep their scroll position, their delegates and their current item across updates.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

namespace brindamel {

template <typename Row>
class KeyedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : _rows.size(); }
  const QList<Row>& rows() const { return _rows; }

 protected:
  // Rows need a `key` and an operator==. Keys must be unique within `next`.
  // Returns true when anything changed.
  bool applyRows(QList<Row> next) {
    bool changed = false;
    QHash<QString, qsizetype> wanted;
    wanted.reserve(next.size());
    for (qsizetype i = 0; i < next.size(); ++i) wanted.insert(next[i].key, i);

    for (qsizetype i = _rows.size() - 1; i >= 0; --i) {
      if (wanted.contains(_rows[i].key)) continue;
      beginRemoveRows({}, int(i), int(i));
      _rows.removeAt(i);
      endRemoveRows();
      changed = true;
    }
    for (qsizetype i = 0; i < next.size(); ++i) {
      if (i < _rows.size() && _rows[i].key == next[i].key) {
        if (!(_rows[i] == next[i])) {
          _rows[i] = next[i];
          emit dataChanged(index(int(i)), index(int(i)));
          changed = true;
        }
        continue;
      }
      qsizetype found = -1;
      for (qsizetype j = i + 1; j < _rows.size(); ++j) {
        if (_rows[j].key == next[i].key) {
          found = j;
          break;
        }
      }
      if (found >= 0) {
        beginMoveRows({}, int(found), int(found), {}, int(i));
        _rows.move(found, i);
        endMoveRows();
        if (!(_rows[i] == next[i])) {
          _rows[i] = next[i];
          emit dataChanged(index(int(i)), index(int(i)));
        }
      } else {
        beginInsertRows({}, int(i), int(i));
        _rows.insert(i, next[i]);
        endInsertRows();
      }
      changed = true;
    }
    return changed;
  }

  // The row of `key`, or -1.
  qsizetype indexOfKey(const QString& key) const {
    for (qsizetype i = 0; i < _rows.size(); ++i) {
      if (_rows[i].key == key) return i;
    }
    return -1;
  }
  void removeRowAt(qsizetype i) {
    beginRemoveRows({}, int(i), int(i));
    _rows.removeAt(i);
    endRemoveRows();
  }
  void insertRowAt(qsizetype i, Row row) {
    beginInsertRows({}, int(i), int(i));
    _rows.insert(i, std::move(row));
    endInsertRows();
  }
  // Moves the row at `from` to stand at `to` (counted before the move), then gives it `row`.
  void moveRowTo(qsizetype from, qsizetype to, Row row) {
    if (from != to) {
      // Qt counts the destination before the move: moving down lands before `to + 1`.
      beginMoveRows({}, int(from), int(from), {}, int(to > from ? to + 1 : to));
      _rows.move(from, to);
      endMoveRows();
    }
    if (!(_rows[to] == row)) {
      _rows[to] = std::move(row);
      emit dataChanged(index(int(to)), index(int(to)));
    }
  }

 private:
  QList<Row> _rows;
};

}  // namespace brindamel
